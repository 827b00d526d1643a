// Serves the driver of a DriverHost over a local stream socket, to one client program at a time.
// The socket lives in a folder only this user can enter (created with mode 0700, refused when it
// is anything else); a connecting process of another user is dropped at once, and a second client
// while one is attached is told that the card is used by another program. Every request is checked
// before it reaches the driver; a client that sends a malformed message is disconnected.
#pragma once

#include "driver/RequestChannel.h"
#include "driver/sim/DriverHost.h"

#include <string>
#include <vector>

namespace rpzvdd::sim {

class DriverSocketServer {
public:
    explicit DriverSocketServer(DriverHost& host) : host_(host) {}
    ~DriverSocketServer();
    DriverSocketServer(const DriverSocketServer&) = delete;
    DriverSocketServer& operator=(const DriverSocketServer&) = delete;

    bool Listen(const std::string& path, std::string& error);
    // Waits up to timeoutMs for something to do, does it and returns.
    void Poll(int timeoutMs);
    void Close();
    bool ClientAttached() const { return client_ >= 0; }
    std::size_t Refused() const { return refused_; }

private:
    void Accept();
    void ServeClient();
    void DropClient();
    void Send(const std::vector<std::uint8_t>& bytes);

    DriverHost& host_;
    std::string path_;
    int listen_ = -1;
    int client_ = -1;
    MessageReader reader_;
    std::size_t refused_ = 0;
};

// Creates the folder (mode 0700) or checks it: a folder, not a link, of this user, closed to others.
bool EnsurePrivateFolder(const std::string& path);

} // namespace rpzvdd::sim
