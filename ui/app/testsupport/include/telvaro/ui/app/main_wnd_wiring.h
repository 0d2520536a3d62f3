// A main window offscreen with the address book and the history joined to it as the program joins
// them, for the tests of what the program wires to it. Each test program keeps its own home.
#pragma once

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QApplication>

#include <cstdlib>
#include <memory>

#include "contacts.h"
#include "telvaro/engine/session/engine.h"
#include "telvaro/engine/session/session.h"
#include "telvaro/engine/sip/calltable.h"
#include "telvaro/prefs/NPrefs.h"
#include "telvaro/testkit/testkit.h"
#include "telvaro/ui/common/kit.h"
#include "telvaro/ui/main/NMainWnd.h"
#include "telvaro/ui/main/look.h"

namespace telvaro::app::testing {

class MainWndWiring : public ::testing::Test {
  protected:
    MainWndWiring(const char* programName, const telvaro::testkit::TempDir& home)
        : programName_(programName), home_(home) {}

    void SetUp() override {
        ::setenv("XDG_CONFIG_HOME", (home_ / "config").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (home_ / "data").c_str(), 1);
        ::setenv("XDG_STATE_HOME", (home_ / "state").c_str(), 1);
        calltable_reset();
        prefs_ = std::make_unique<NPrefs>();
        engine_ = std::make_unique<telvaro::engine::Engine>(session_);
        wnd_ = std::make_unique<NMainWnd>(*prefs_, session_, *engine_, look_);
        contacts_ = std::make_unique<telvaro::app::Contacts>(*wnd_);
        Join();
        ASSERT_TRUE(wnd_->LoadFromNib(false, true));
    }
    // What a test joins to the window besides the contacts, before the window is loaded.
    virtual void Join() {}
    void TearDown() override {
        contacts_.reset();
        wnd_.reset();
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
        calltable_reset();
    }
    void Click(int tag) {
        auto* button = telvaro::ui::ViewWithTag<QAbstractButton>(wnd_->Window(), tag);
        ASSERT_TRUE(button) << tag;
        button->click();
    }

    const char* programName_;
    const telvaro::testkit::TempDir& home_;
    std::unique_ptr<NPrefs> prefs_;
    telvaro::engine::Session session_;
    std::unique_ptr<telvaro::engine::Engine> engine_;
    telvaro::ui::BuiltInLook look_;
    std::unique_ptr<NMainWnd> wnd_;
    std::unique_ptr<telvaro::app::Contacts> contacts_;
};

}  // namespace telvaro::app::testing
