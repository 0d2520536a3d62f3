// The chat windows fed from the engine session: received MESSAGEs and is-composing notices, and
// the MESSAGEs of ours that were refused or never answered. The windows go when the program quits.
#pragma once

namespace telvaro::engine {
class Session;
}

namespace telvaro::app {

void ConnectChats(engine::Session& session);

}  // namespace telvaro::app
