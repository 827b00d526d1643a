// Boot, configuration transfer, identity queries and firmware download on a serial
// port, against the simulated modem on a pseudo-terminal.
#include "SerialModemTest.h"
#include "protocol/FirmwareFile.h"
#include "protocol/FlashProtocol.h"
#include "protocol/VexaDisk.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>

namespace {

using quarneltest::DataDir;

// The bytes a firmware file puts into flash, by address.
std::map<std::uint32_t, std::uint8_t> FirmwareBytes(const std::string& path) {
    // Builds the expected flash image with the same reader the host uses, so an unreadable file
    // gives an empty map; callers check for that, since a comparison over nothing would pass.
    std::map<std::uint32_t, std::uint8_t> out;
    FirmwareReader r;
    if (!r.Open(path)) return out;
    std::int32_t segment = 0;
    for (;;) {
        WM_Frame f;
        f.SetCapacity(512);
        // Every frame starts fresh, so the segment reached by the previous one is handed in here
        // and taken back after the fill.
        f.SetSegment(segment);
        const auto fill = r.FillFromFile(f);
        // End can arrive together with the last data. Such a frame is still stored, and the loop
        // leaves on the next round, when End comes with no data.
        if (fill == FirmwareReader::Fill::End && f.DataLength() == 0) break;
        segment = f.Segment();
        for (int i = 0; i < f.DataLength(); ++i)
            out[f.Address() + static_cast<std::uint32_t>(i)] = f.Data()[i];
    }
    return out;
}

class SerialWorkflowTest : public SerialModemTest {
protected:
    void SetUp() override {
        SerialModemTest::SetUp();
        ASSERT_TRUE(std::filesystem::exists(DataDir() + "/BOOTSER.RAM"))
            << "no sample images in " << DataDir();
        // The process id in the name keeps test processes running at the same time off each
        // other's file.
        registry_ =
            std::filesystem::temp_directory_path() / ("quarnel-e2e-reg-" + std::to_string(::getpid()));
        ::setenv("QUARNEL_REGISTRY", registry_.c_str(), 1);
    }
    void TearDown() override {
        // The base class destroys the protocol and the device first, so neither exists any more
        // when the registry file is removed.
        SerialModemTest::TearDown();
        std::filesystem::remove(registry_);
    }

    // A modem waiting in its boot loader, booted into service mode.
    void StartAndBoot(modemsim::SimOptions options = {}) {
        StartModem(options);
        // A failed ASSERT leaves only the function it stands in. Without this check a modem that
        // did not start would still be opened and booted.
        if (!HasFatalFailure()) OpenAndBoot();
    }

    std::filesystem::path registry_;
};

TEST_F(SerialWorkflowTest, BootReadWriteAndIdentity) {
    StartAndBoot();
    // A's size added to its last argument gives B's: 0x20400 + 4096 = 0x21400.
    VexaDisk a(4096, 'A', 0x20400), b(3072, 'B', 0x21400);
    ASSERT_EQ(service_->ReadMemory(a, 0), 0);
    ASSERT_EQ(service_->ReadMemory(b, 0), 0);
    const auto simA = sim_->VolumeA();
    const auto simB = sim_->VolumeB();
    EXPECT_TRUE(std::equal(simA.begin(), simA.end(), a.Buffer()));
    EXPECT_TRUE(std::equal(simB.begin(), simB.end(), b.Buffer()));

    // Write changed volumes and read them back byte for byte.
    for (std::uint32_t i = 0; i < a.Size(); ++i)
        a.Buffer()[i] = static_cast<std::uint8_t>(i * 13 + 1);
    // The cast wraps modulo 256: byte 0 is 255, byte 255 is 0, byte 256 is 255 again. A climbs in
    // steps of 13 from 1, so the two volumes carry different patterns.
    for (std::uint32_t i = 0; i < b.Size(); ++i)
        b.Buffer()[i] = static_cast<std::uint8_t>(255 - i);
    ASSERT_EQ(service_->WriteMemory(a, 0), 0);
    ASSERT_EQ(service_->WriteMemory(b, 0), 0);
    // New disks receive the second read; reading into a and b would overwrite the very bytes to
    // compare with.
    VexaDisk a2(4096, 'A', 0x20400), b2(3072, 'B', 0x21400);
    ASSERT_EQ(service_->ReadMemory(a2, 0), 0);
    ASSERT_EQ(service_->ReadMemory(b2, 0), 0);
    EXPECT_TRUE(std::equal(a.Buffer(), a.Buffer() + a.Size(), a2.Buffer()));
    EXPECT_TRUE(std::equal(b.Buffer(), b.Buffer() + b.Size(), b2.Buffer()));
    // The simulator's own copy is compared too, because a write and a read that were wrong in
    // matching ways would agree with each other.
    const auto simA2 = sim_->VolumeA();
    EXPECT_TRUE(std::equal(simA2.begin(), simA2.end(), a.Buffer()));

    std::string serial, model;
    ASSERT_EQ(service_->ReadSerialText(serial, 0), 0);
    EXPECT_EQ(serial, "012/34/567890");
    ASSERT_EQ(service_->QueryMhText(model, 0), 0);
    EXPECT_EQ(model, "RKM60");
}

TEST_F(SerialWorkflowTest, FirmwareDownloadFillsTheFlash) {
    StartAndBoot();
    const std::string path = DataDir() + "/FIRMWARE.FLA";
    const auto expected = FirmwareBytes(path);
    ASSERT_FALSE(expected.empty());
    const auto volumeA = sim_->VolumeA(), volumeB = sim_->VolumeB();
    FlashProtocol request(*dev_, DataDir(), "FIRMWARE.FLA", -1, 0);
    ASSERT_EQ(service_->Download(request, 0), 0);
    EXPECT_TRUE(request.IsCurrent());
    // The modem keeps its configuration across a firmware download.
    EXPECT_EQ(sim_->VolumeA(), volumeA);
    EXPECT_EQ(sim_->VolumeB(), volumeB);
    const auto flash = sim_->Flash();
    // Counting gives one failure instead of one per byte, and an address beyond the flash counts
    // as a mismatch before it can be used as an index. Only addresses in the file are compared.
    std::size_t mismatches = 0;
    for (const auto& [addr, byte] : expected)
        if (addr >= flash.size() || flash[addr] != byte) ++mismatches;
    EXPECT_EQ(mismatches, 0u);
}

TEST_F(SerialWorkflowTest, LostRepliesAreResentAndThreeLossesGiveUp) {
    StartAndBoot();
    modemsim::FaultOptions drop;
    // The loss must not show to the caller: the read below still returns 0 with the right bytes.
    drop.dropReply = 1;
    sim_->SetFaults(drop);
    VexaDisk b(3072, 'B', 0x21400);
    ASSERT_EQ(service_->ReadMemory(b, 0), 0);
    const auto simB = sim_->VolumeB();
    EXPECT_TRUE(std::equal(simB.begin(), simB.end(), b.Buffer()));

    // A new options object, so the dropped reply set above is not carried over.
    modemsim::FaultOptions silent;
    silent.silent = true;
    sim_->SetFaults(silent);
    std::string model;
    // With no reply at all the query ends by itself with status 1, unlike the status 3 of a failed
    // erase below.
    EXPECT_EQ(service_->QueryMhText(model, 0), 1);
}

TEST_F(SerialWorkflowTest, FailedEraseIsAProtocolError) {
    StartAndBoot();
    // Set only after the boot, which therefore runs without faults.
    modemsim::FaultOptions faults;
    faults.eraseFails = true;
    sim_->SetFaults(faults);
    FlashProtocol request(*dev_, DataDir(), "FIRMWARE.FLA", -1, 0);
    EXPECT_EQ(service_->Download(request, 0), 3);
}

} // namespace
