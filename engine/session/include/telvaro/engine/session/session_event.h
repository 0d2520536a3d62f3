// The raw record behind Session's signals, for the few who read the SIP messages themselves (the
// program's chat status, the command-line engine). Windows take the typed signals instead.
#pragma once

#include <eXosip2/eXosip.h>

#include <QByteArray>

namespace telvaro::engine {

struct SessionEvent {
    eXosip_event_t event{};  // byte copy; its message pointers live only during the emission
    int type = 0;
    int line = 0;                // line of the event's call after the call table applied it, or 0
    int line_before = 0;         // line of the event's call before, or 0
    int state_before = 0;        // state of `line_before` before the event (LINE_OFF without one)
    int line_state = 0;          // state of `line` before step 2 (LINE_OFF when line is 0)
    bool line_released = false;  // step 2 freed the line
    int status = 0;              // response status code, 0 without a response
    QByteArray reason;           // response reason phrase
};

}  // namespace telvaro::engine
