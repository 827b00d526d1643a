// The channel to the card driver on Windows: the driver's own device, RPZVDD95.VXD,
// loaded and opened through CreateFile as Windows 95 and 98 load a dynamic driver.
// Each request travels as one DeviceIoControl with the request message in and the
// reply message out. On a system without the driver (every NT-family system) the
// device cannot be opened and the library reports that no card is there. Tests
// install the in-process channel to the simulated card instead (SetChannelFactory).
#include "rpzdrv32/PcCardChannel.h"

#include <windows.h>

#include <mutex>

namespace rpzdrv32 {
namespace {

constexpr const char* kDriverDevice = "\\\\.\\RPZVDD95.VXD";
// The control code that carries one request message.
constexpr DWORD kRequestControl = 0x0100;

std::mutex factoryLock;
ChannelFactory& Factory() {
    static ChannelFactory f;
    return f;
}

class DeviceChannel : public PcCardChannel {
public:
    explicit DeviceChannel(std::string path) : path_(std::move(path)) {}
    ~DeviceChannel() override { Detach(); }

    AttachResult Attach(EventSink, std::uint32_t& windowBase) override {
        if (path_.empty()) return AttachResult::Unreachable;
        device_ = CreateFileA(path_.c_str(), 0, 0, nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (device_ == INVALID_HANDLE_VALUE) {
            device_ = nullptr;
            return GetLastError() == ERROR_SHARING_VIOLATION ? AttachResult::Busy : AttachResult::Unreachable;
        }
        windowBase = 0;
        return AttachResult::Attached;
    }

    void Detach() override {
        if (device_) CloseHandle(device_);
        device_ = nullptr;
    }

    bool Execute(const rpzvdd::DriverRequest& request, rpzvdd::DriverReply& reply) override {
        if (!device_ || !rpzvdd::RequestInBounds(request, rpzvdd::kChannelWindowSize)) return false;
        std::vector<std::uint8_t> in = rpzvdd::EncodeRequest(request);
        std::vector<std::uint8_t> out(rpzvdd::kMaxMessage + 8);
        DWORD got = 0;
        if (!DeviceIoControl(device_, kRequestControl, in.data(), static_cast<DWORD>(in.size()), out.data(),
                             static_cast<DWORD>(out.size()), &got, nullptr))
            return false;
        rpzvdd::MessageReader reader;
        reader.Feed(out.data(), got);
        rpzvdd::MessageType type{};
        std::vector<std::uint8_t> payload;
        return reader.Next(type, payload) == rpzvdd::MessageReader::Result::Message &&
               type == rpzvdd::MessageType::Reply && rpzvdd::DecodeReply(payload, reply);
    }

private:
    std::string path_;
    HANDLE device_ = nullptr;
};

} // namespace

void SetChannelFactory(ChannelFactory factory) {
    std::lock_guard<std::mutex> g(factoryLock);
    Factory() = std::move(factory);
}

std::unique_ptr<PcCardChannel> MakeChannel() {
    ChannelFactory f;
    {
        std::lock_guard<std::mutex> g(factoryLock);
        f = Factory();
    }
    if (f) return f();
    return MakeSocketChannel(SocketPath());
}

std::string SocketPath() {
    return kDriverDevice;
}

std::unique_ptr<PcCardChannel> MakeSocketChannel(const std::string& path) {
    return std::make_unique<DeviceChannel>(path);
}

} // namespace rpzdrv32
