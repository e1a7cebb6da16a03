#pragma once
// Standard error captured for the life of one object; text() ends the capture.
#include <gtest/gtest.h>

#include <string>

class CaptureStderr {
  public:
    CaptureStderr() { testing::internal::CaptureStderr(); }
    ~CaptureStderr() { text(); }
    const std::string& text() {
        if (!done_) {
            text_ = testing::internal::GetCapturedStderr();
            done_ = true;
        }
        return text_;
    }

  private:
    bool done_ = false;
    std::string text_;
};
