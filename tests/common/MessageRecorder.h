// A window that keeps every message it receives, for tests of what a component posts.
#pragma once

#include "platform/Messages.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

namespace testsupport {

class MessageRecorder : public platform::MessageWindow {
public:
    void HandleMessage(const platform::Message& m) override {
        messages.push_back(m);
        if (onMessage) onMessage(m);
    }
    bool Saw(std::uint32_t id) const {
        return std::any_of(messages.begin(), messages.end(), [id](const platform::Message& m) { return m.id == id; });
    }
    // The WM_COMMNOTIFY codes received so far (after dispatching what waits).
    std::vector<std::int32_t> Codes() {
        platform::ProcessMessages();
        std::vector<std::int32_t> out;
        for (const auto& m : messages)
            if (m.id == platform::WM_COMMNOTIFY) out.push_back(m.lParam);
        return out;
    }

    std::vector<platform::Message> messages;
    std::function<void(const platform::Message&)> onMessage;
};

} // namespace testsupport
