// The PC-card library over its socket to a driver hosted in another thread (as in the simulator
// process): the private folder, the one-client rule, and a host that survives bad clients.
#include "CardFixture.h"

#include "driver/DriverTypes.h"
#include "driver/sim/DriverSocketServer.h"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace rpzdrv32::test {
namespace {

class SocketTest : public CardTest {
protected:
    std::string dir, path;
    rpzvdd::sim::DriverSocketServer server{host};
    std::thread serving;
    std::atomic<bool> stop{false};
    std::string command;

    void SetUp() override {
        CardTest::SetUp();
        char tmpl[] = "/tmp/quarnel-pccard-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        path = dir + "/socket";
        std::string error;
        ASSERT_TRUE(server.Listen(path, error)) << error;
        // The card's modem answers each command (up to its colon) with one packet holding it.
        card.onHostBytes = [this](const std::uint8_t* d, std::size_t n) {
            command.append(reinterpret_cast<const char*>(d), n);
            if (command.back() != ':') return;
            card.ToHost(Packet(command).data(), command.size() + 3);
            command.clear();
        };
        SetChannelFactory([this] { return MakeSocketChannel(path); });
        serving = std::thread([this] {
            while (!stop) server.Poll(10);
        });
    }
    void TearDown() override {
        stop = true;
        serving.join();
        server.Close();
        ::rmdir(dir.c_str());
        CardTest::TearDown();
    }
    // Dispatches messages until the window has seen `code` (bounded).
    bool WaitFor(std::int32_t code) {
        for (int i = 0; i < 2000; ++i) {
            for (auto c : window.Codes())
                if (c == code) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }
};

TEST_F(SocketTest, ATalkThroughTheSocket) {
    PIAHANDLE h = Open();
    ASSERT_NE(h, nullptr);
    ASSERT_EQ(PIAInit(h, 4), 0u);
    const std::uint8_t out[] = {'Q', 'R', 'M', 'H', ':'};
    std::int32_t n = sizeof out;
    ASSERT_EQ(PIAWrite(h, out, &n), 0u);
    ASSERT_TRUE(WaitFor(4));
    std::uint8_t buf[64];
    n = sizeof buf;
    ASSERT_EQ(PIARead(h, buf, &n), 0u);
    EXPECT_EQ(std::vector<std::uint8_t>(buf, buf + n), Packet("QRMH:"));

    // Another program meanwhile finds the card busy.
    PIAHANDLE other = nullptr;
    EXPECT_EQ(PIAOpen(&other, window.Handle()), static_cast<std::uint32_t>(PIA_ERR_BUSY));
    EXPECT_EQ(PIAClose(h), 0u);
    // Once closed it is free again.
    for (int i = 0; i < 2000 && server.ClientAttached(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PIAClose(h), 0u);
}

TEST_F(SocketTest, AFolderOthersCanEnterIsNotTrusted) {
    ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
    PIAHANDLE h = nullptr;
    EXPECT_EQ(PIAOpen(&h, window.Handle()), static_cast<std::uint32_t>(PIA_ERR_NO_DRIVER | PIA_ERR_NO_CARD));
    ::chmod(dir.c_str(), 0700);
    // Nor does the host listen in such a folder.
    rpzvdd::sim::DriverSocketServer other(host);
    std::string error;
    ::chmod(dir.c_str(), 0750);
    EXPECT_FALSE(other.Listen(dir + "/second", error));
    EXPECT_NE(error.find("private"), std::string::npos);
    ::chmod(dir.c_str(), 0700);
}

// A second host never takes the socket name from one that serves it (its clients would lose the
// card), nor from anything but a socket; a socket left by a host that ended is taken over.
TEST_F(SocketTest, ASecondHostRefusesASocketInUse) {
    rpzvdd::sim::DriverSocketServer second(host);
    std::string error;
    EXPECT_FALSE(second.Listen(path, error));
    EXPECT_NE(error.find("in use"), std::string::npos) << error;
    second.Close();
    // The first one still serves under its name.
    for (int i = 0; i < 2000 && server.ClientAttached(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PIAHANDLE h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PIAClose(h), 0u);

    const std::string file = dir + "/file";
    { std::ofstream(file) << "not a socket"; }
    error.clear();
    EXPECT_FALSE(second.Listen(file, error));
    EXPECT_NE(error.find("not a socket"), std::string::npos) << error;
    EXPECT_TRUE(std::filesystem::exists(file));
    ::unlink(file.c_str());

    // A socket nobody serves any more.
    const std::string stale = dir + "/stale";
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, stale.c_str());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ::close(fd);
    error.clear();
    EXPECT_TRUE(second.Listen(stale, error)) << error;
    second.Close();
    EXPECT_FALSE(std::filesystem::exists(stale));
}

TEST_F(SocketTest, AClientSendingGarbageIsDroppedAndTheCardFreed) {
    for (const std::vector<std::uint8_t>& garbage :
         {std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF, 1},              // length out of bounds
          std::vector<std::uint8_t>{5, 0, 0, 0, 1, 0x01, 0x80, 0, 0},          // a request cut short
          std::vector<std::uint8_t>{6, 0, 0, 0, 9, 1, 2, 3, 4, 5}}) {          // no such message
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        std::strcpy(addr.sun_path, path.c_str());
        ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
        ASSERT_EQ(::send(fd, garbage.data(), garbage.size(), MSG_NOSIGNAL), static_cast<ssize_t>(garbage.size()));
        // The host says hello, then hangs up on it.
        std::uint8_t buf[256];
        ssize_t total = 0, n;
        while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0)
            total += n;
        EXPECT_GT(total, 0);
        ::close(fd);
    }
    for (int i = 0; i < 2000 && server.ClientAttached(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    PIAHANDLE h = Open();
    ASSERT_NE(h, nullptr);
    EXPECT_EQ(PIAClose(h), 0u);
}

// The buffers a client's request block points at must lie in that client's own window of guest
// memory: a pointer anywhere else (or a count running past the window's end) is refused before the
// driver sees it, and the memory it names stays as it was.
TEST_F(CardTest, TheHostConfinesBlockPointersToTheClientsWindow) {
    rpzvdd::ChannelHello hello;
    ASSERT_TRUE(host.Attach([](rpzvdd::ChannelEvent, std::uint32_t) {}, hello));
    const std::uint32_t w = hello.windowBase, end = hello.windowBase + hello.windowSize;
    const std::uint32_t elsewhere = kernel.GuestAlloc(64);
    const std::vector<std::uint8_t> before(64, 0x5A);
    kernel.Poke(elsewhere, before);
    using rpzvdd::RequestBlock;
    struct Case {
        const char* what;
        std::uint32_t code;
        RequestBlock block;
        bool taken;
    };
    const Case cases[] = {
        {"read into the window", rpzvdd::FN_READ_PORT, RequestBlock().u16(1).u8(0).u32(w + 16).u16(4), true},
        {"read elsewhere", rpzvdd::FN_READ_PORT, RequestBlock().u16(1).u8(0).u32(elsewhere).u16(4), false},
        {"read past the window's end", rpzvdd::FN_READ_PORT, RequestBlock().u16(1).u8(0).u32(end - 2).u16(4), false},
        {"indexed read elsewhere", rpzvdd::FN_READ_INDEXED, RequestBlock().u16(1).u8(0).u16(4).u32(elsewhere), false},
        {"card record elsewhere", rpzvdd::FN_OPEN_CARD,
         RequestBlock().u32(elsewhere).u32(w).u32(w + 2).u16(0xFFFF).u16(0), false},
        {"result word elsewhere", rpzvdd::FN_OPEN_CARD,
         RequestBlock().u32(w + 16).u32(w).u32(elsewhere).u16(0xFFFF).u16(0), false},
        {"information buffer elsewhere", rpzvdd::FN_CS_INFO, RequestBlock().u32(elsewhere).u16(32).u32(w), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        rpzvdd::DriverRequest r;
        r.code = c.code;
        r.block = c.block.b;
        rpzvdd::DriverReply reply;
        EXPECT_EQ(host.Execute(r, reply), c.taken);
        EXPECT_EQ(kernel.Peek(elsewhere, 64), before);
    }
    host.Detach();
}

TEST(RequestMessages, RoundTripAndBounds) {
    rpzvdd::DriverRequest r;
    r.code = 0x8007;
    r.block = {1, 0, 0, 0, 1, 0, 0, 4, 0};
    r.inOffset = 0x100;
    r.in = {1, 2, 3, 4};
    r.outOffset = 0x20;
    r.outLength = 2;
    auto bytes = rpzvdd::EncodeRequest(r);
    rpzvdd::MessageReader reader;
    // Fed byte by byte, it comes out whole once, and only once.
    rpzvdd::MessageType type;
    std::vector<std::uint8_t> payload;
    int messages = 0;
    for (auto b : bytes) {
        reader.Feed(&b, 1);
        while (reader.Next(type, payload) == rpzvdd::MessageReader::Result::Message)
            ++messages;
    }
    ASSERT_EQ(messages, 1);
    rpzvdd::DriverRequest back;
    ASSERT_TRUE(rpzvdd::DecodeRequest(payload, back));
    EXPECT_EQ(back.code, r.code);
    EXPECT_EQ(back.block, r.block);
    EXPECT_EQ(back.in, r.in);
    EXPECT_EQ(back.outLength, 2u);

    // Out of the window, or trailing bytes: refused.
    for (auto change : {+[](rpzvdd::DriverRequest& q) { q.outOffset = rpzvdd::kChannelWindowSize - 1; },
                        +[](rpzvdd::DriverRequest& q) { q.inOffset = 0xFFFFFFF0u; },
                        +[](rpzvdd::DriverRequest& q) { q.block.assign(65, 0); }}) {
        rpzvdd::DriverRequest bad = r;
        change(bad);
        EXPECT_FALSE(rpzvdd::RequestInBounds(bad, rpzvdd::kChannelWindowSize));
        auto p = rpzvdd::EncodeRequest(bad);
        std::vector<std::uint8_t> pl(p.begin() + 5, p.end());
        EXPECT_FALSE(rpzvdd::DecodeRequest(pl, back));
    }
    std::vector<std::uint8_t> trailing(bytes.begin() + 5, bytes.end());
    trailing.push_back(0);
    EXPECT_FALSE(rpzvdd::DecodeRequest(trailing, back));
    // Every cut of a valid payload is refused, never read past.
    std::vector<std::uint8_t> full(bytes.begin() + 5, bytes.end());
    for (std::size_t cut = 0; cut < full.size(); ++cut)
        EXPECT_FALSE(rpzvdd::DecodeRequest(std::vector<std::uint8_t>(full.begin(), full.begin() + cut), back));
}

} // namespace
} // namespace rpzdrv32::test
