// PCI bus-master shutdown: the disconnect pass over functions off bus 0 and the bridge
// pass that clears Bus Master Enable.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "fake_firmware/fake_devices.h"
#include "periphery.h"
#include "stub_test.h"

using fake_uefi::FakePciFunction;
using fake_uefi::Service;

namespace {

// The high byte is the PCI base class and the low byte the subclass: 0x0604 is class 06, subclass
// 04.
constexpr uint16_t bridge = 0x0604, vga = 0x0300, other_display = 0x0380, network = 0x0200;
// Expected both when the size query fails and when the fetch of the handles fails.
const char* const locate_error = "EFI stub: ERROR: Failed to locate PCI I/O handles'\r\n";

class PciTest : public StubTest {
protected:
    // The number of functions so far is passed as the second argument, so that functions on the
    // same bus differ. The default command 0x0007 has Bus Master Enable (0x0004) set, and a
    // cleared bridge reads 0x0003.
    FakePciFunction& function(uint32_t bus, uint16_t class_pair, uint16_t command = 0x0007)
    {
        functions.push_back(std::make_unique<FakePciFunction>(bus, uint32_t(functions.size()), 0,
                                                              class_pair, command));
        functions.back()->install();
        return *functions.back();
    }

    // Gives the controllers in call order. Null driver and child mean that each call asks for all
    // drivers to leave the controller.
    std::vector<EFI_HANDLE> disconnected() const
    {
        std::vector<EFI_HANDLE> handles;
        for (const auto& call : fw->disconnect_log()) {
            EXPECT_EQ(call.driver, nullptr);
            EXPECT_EQ(call.child, nullptr);
            handles.push_back(call.controller);
        }
        return handles;
    }

    // Held by pointer, so the references that function() returned stay valid when the vector
    // grows.
    std::vector<std::unique_ptr<FakePciFunction>> functions;
};

TEST_F(PciTest, DisconnectsOffBusZeroAndStopsEveryBridge)
{
    FakePciFunction& root_bridge = function(0, bridge);
    FakePciFunction& nic0 = function(0, network);
    FakePciFunction& vga1 = function(1, vga);
    FakePciFunction& display1 = function(1, other_display);
    FakePciFunction& bridge1 = function(1, bridge, 0x0406);
    FakePciFunction& clear_bridge = function(0, bridge, 0x0003);

    quiesce_pci_dma();
    // Bus 1 loses its drivers except for the VGA function. The other display class gets no such
    // exception, and a bridge off bus 0 is both disconnected here and cleared in the second pass.
    EXPECT_EQ(disconnected(), (std::vector<EFI_HANDLE>{display1.handle(), bridge1.handle()}));
    EXPECT_EQ(root_bridge.command(), 0x0003);
    // 0x0406 without 0x0004 is 0x0402: the other command bits must survive the write.
    EXPECT_EQ(bridge1.command(), 0x0402);
    EXPECT_TRUE(clear_bridge.writes().empty()) << "Bus Master Enable was already clear";
    for (auto* untouched : {&nic0, &vga1, &display1})
        EXPECT_TRUE(untouched->writes().empty());
    EXPECT_EQ(console(), "");
    EXPECT_EQ(fw->live_pool_count(), 0u);

    // Every disconnect comes before the first write.
    const auto& log = fw->call_log();
    // The search runs from the back, so the distance to rend() less one is the forward index. In a
    // log of 5 with the last disconnect at index 2, the distance is 3 and the result 2.
    auto last_disconnect = std::find(log.rbegin(), log.rend(), Service::DisconnectController);
    auto first_write = std::find(log.begin(), log.end(), Service::PciIoConfigWrite);
    EXPECT_LT(log.rend() - last_disconnect - 1, first_write - log.begin());
}

TEST_F(PciTest, NoHandlesNothingDone)
{
    // Finding no handle is no error: one size query, no buffer and no message.
    quiesce_pci_dma();
    EXPECT_EQ(fw->call_count(Service::LocateHandle), 1u);
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
    EXPECT_EQ(console(), "");

    function(0, bridge);
    // Calls are counted from the start of the firmware, and the run above made the first, so the
    // next size query is number 2. Success without a buffer is taken as nothing to do.
    fw->fail_call(Service::LocateHandle, 2, EFI_SUCCESS); // a size query that "succeeds"
    quiesce_pci_dma();
    EXPECT_EQ(fw->call_count(Service::AllocatePool), 0u);
    EXPECT_EQ(console(), "");
}

TEST_F(PciTest, LocatingAndAllocatingCanFail)
{
    // LocateHandle call 1 asks for the size and call 2 fills the buffer, with the pool allocation
    // between them. A failure at any of the three stops the work before a device is touched.
    struct Case {
        Service service;
        uint32_t nth;
        EFI_STATUS status;
        const char* message;
    } cases[] = {
        {Service::LocateHandle, 1, EFI_DEVICE_ERROR, locate_error},
        {Service::AllocatePool, 1, EFI_OUT_OF_RESOURCES,
         "EFI stub: ERROR: Failed to allocate memory for 'pci_handle'\r\n"},
        {Service::LocateHandle, 2, EFI_DEVICE_ERROR, locate_error},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(fake_uefi::service_name(c.service));
        // A fresh firmware starts the call counts again, so that nth means the same call in each
        // row.
        restart_firmware(fake_uefi::Config());
        functions.clear();
        // A bridge off bus 0 would be changed by both passes, so the empty logs below show that
        // neither ran.
        FakePciFunction& b = function(1, bridge);
        fw->fail_call(c.service, c.nth, c.status);
        quiesce_pci_dma();
        EXPECT_EQ(console(), c.message);
        EXPECT_TRUE(fw->disconnect_log().empty());
        EXPECT_TRUE(b.writes().empty());
        EXPECT_EQ(fw->live_pool_count(), 0u);
    }
}

TEST_F(PciTest, AFailingWriteIsReportedAndThePassGoesOn)
{
    FakePciFunction& first = function(0, bridge);
    FakePciFunction& second = function(0, bridge);
    // The failed write leaves this bridge at 0x0007 and prints one message, and the next bridge
    // must still be cleared.
    first.write_status = EFI_DEVICE_ERROR;
    quiesce_pci_dma();
    EXPECT_EQ(console(), "EFI stub: ERROR: Failed to disable PCI busmastering\r\n");
    EXPECT_EQ(first.command(), 0x0007);
    EXPECT_EQ(second.command(), 0x0003);
}

TEST_F(PciTest, FailingReadsPassTheHandleOverSilently)
{
    FakePciFunction& no_location = function(1, network);
    // Without a known bus the function is not disconnected, although it lies on bus 1.
    no_location.location_status = EFI_DEVICE_ERROR;
    FakePciFunction& no_class = function(1, bridge);
    // Offset 0x0a holds the subclass and class. With them unreadable, this function is neither
    // disconnected nor treated as a bridge.
    no_class.read_status[0x0a] = EFI_DEVICE_ERROR;
    FakePciFunction& no_command = function(0, bridge);
    // Offset 0x04 is the command register. It must be read before it can be written back with one
    // bit cleared, so a failed read means no write.
    no_command.read_status[0x04] = EFI_DEVICE_ERROR;
    quiesce_pci_dma();
    EXPECT_TRUE(fw->disconnect_log().empty());
    for (const auto& f : functions)
        EXPECT_TRUE(f->writes().empty());
    EXPECT_EQ(console(), "");
}

// A firmware whose drivers take the protocol away with them.
EFI_DISCONNECT_CONTROLLER original_disconnect;
// Global because the replaced service is a plain function pointer and cannot capture the test's
// state.
std::vector<FakePciFunction*> vanishing;

// The original runs first, so the call is still logged and the protocol disappears only after the
// disconnect.
EFI_STATUS EFIAPI vanishing_disconnect(EFI_HANDLE controller, EFI_HANDLE driver, EFI_HANDLE child)
{
    EFI_STATUS status = original_disconnect(controller, driver, child);
    for (FakePciFunction* f : vanishing)
        if (f->handle() == controller)
            f->uninstall();
    return status;
}

TEST_F(PciTest, HandlesThatVanishAfterTheFirstPassArePassedOver)
{
    FakePciFunction& gone = function(2, bridge);
    FakePciFunction& staying = function(2, bridge);
    // Both bridges are disconnected, but only this one loses its protocol. The second pass
    // therefore has to look the protocol up again and skip a handle that no longer has it.
    vanishing = {&gone};
    // Saved before the replacement, since the wrapper would otherwise call itself.
    original_disconnect = fw->boot_services()->DisconnectController;
    fw->boot_services()->DisconnectController = vanishing_disconnect;
    quiesce_pci_dma();
    EXPECT_EQ(disconnected().size(), 2u);
    EXPECT_TRUE(gone.writes().empty());
    EXPECT_EQ(staying.command(), 0x0003);
    EXPECT_EQ(console(), "");
    EXPECT_TRUE(fw->violations().empty());
}

// A LocateHandle that reports another size than it wrote.
EFI_LOCATE_HANDLE original_locate;
// The byte count that the next successful fetch claims to have written.
UINTN reported_bytes;

// The size query passes a null buffer and keeps its true answer. The allocation is therefore
// right, and only the size reported after the fetch is off.
EFI_STATUS EFIAPI misreporting_locate(EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol,
                                      VOID* key, UINTN* size, EFI_HANDLE* buffer)
{
    EFI_STATUS status = original_locate(type, protocol, key, size, buffer);
    if (status == EFI_SUCCESS && buffer != nullptr)
        *size = reported_bytes;
    return status;
}

TEST_F(PciTest, OnlyWholeHandlesInsideTheBufferAreUsed)
{
    function(0, bridge);
    function(0, bridge);
    original_locate = fw->boot_services()->LocateHandle;
    fw->boot_services()->LocateHandle = misreporting_locate;
    // Handles are four bytes here, so two of them fill 8. A report of 7 holds one whole handle, 3
    // holds none, and 9 holds two with a byte left over. 0x10000 would be 16384 handles and must
    // be cut to the two in the buffer.
    struct Case {
        UINTN reported;
        uint32_t cleared;
    } cases[] = {{7, 1}, {9, 2}, {0x10000, 2}, {3, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reported);
        // The previous round may have cleared Bus Master Enable, so each function is set back to
        // 0x0007 before the next count.
        for (auto& f : functions) {
            uint16_t command = 0x0007;
            f->protocol()->Pci.Write(f->protocol(), EfiPciIoWidthUint16, 4, 1, &command);
        }
        reported_bytes = c.reported;
        quiesce_pci_dma();
        uint32_t cleared = 0;
        for (auto& f : functions)
            cleared += f->command() == 0x0003;
        EXPECT_EQ(cleared, c.cleared);
    }
    EXPECT_EQ(fw->live_pool_count(), 0u);
}

} // namespace
