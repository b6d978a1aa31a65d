// The fake firmware's core: the tables, call accounting and fault injection, the service
// thunks, the image's and the console's handles.

#include "fake_firmware.h"

#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>

#include <stdexcept>

namespace fake_uefi {

// Simulates UEFI firmware inside a test process by filling real boot, runtime, console and system
// tables with function pointers that lead back to a single FakeFirmware object. A call through a
// table lands in a thunk, which first passes through enter for counting, logging and injected
// faults, and then runs the matching method or a small inline answer. The thunks have no object
// argument, so they find the object through the static instance_, and a FakeFirmware must exist
// before a service is called. Misuse by the code under test is collected as violations, and
// console output is stored for later inspection. Arena addresses are held in 32-bit integers,
// hence the check on pointer size.
static_assert(sizeof(void*) == 4, "the fake firmware simulates a 32-bit machine");

// Set by the constructor and reset by the destructor. It links the captureless table functions to
// the object that holds their state.
FakeFirmware* FakeFirmware::instance_ = nullptr;

namespace {

enum class ServiceKind { boot, runtime };

// Built from the same macro list as service_names and indexed by the numeric value of Service, so
// the list order and the enum order have to agree.
constexpr ServiceKind service_kinds[] = {
#define FAKE_UEFI_SERVICE_KIND(name, kind) ServiceKind::kind,
    FAKE_UEFI_SERVICES(FAKE_UEFI_SERVICE_KIND)
#undef FAKE_UEFI_SERVICE_KIND
};

constexpr const char* service_names[] = {
#define FAKE_UEFI_SERVICE_NAME(name, kind) #name,
    FAKE_UEFI_SERVICES(FAKE_UEFI_SERVICE_NAME)
#undef FAKE_UEFI_SERVICE_NAME
};

// Bitwise CRC-32 in its reflected form: start from all ones, feed bytes lowest bit first, invert
// at the end. The term 0u - (crc & 1) is all ones when the low bit is set and zero otherwise, so
// the polynomial is applied without a branch. The nine ASCII bytes "123456789" give 0xcbf43926.
uint32_t crc32_of(const void* data, size_t size)
{
    const auto* p = static_cast<const uint8_t*>(data);
    uint32_t crc = 0xffffffffu;
    for (size_t i = 0; i < size; i++) {
        crc ^= p[i];
        for (int bit = 0; bit < 8; bit++)
            crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// Leaves a violation as well as returning an error, so the call is still visible to a test when
// the caller quietly tolerates EFI_UNSUPPORTED.
EFI_STATUS not_implemented(Service service)
{
    FakeFirmware::current().record_violation(std::string(service_name(service)) +
                                             " is not implemented by the fake firmware");
    return EFI_UNSUPPORTED;
}

// Thunks of the variadic services.
EFI_STATUS EFIAPI install_multiple(EFI_HANDLE* handle, ...)
{
    auto& fw = FakeFirmware::current();
    // Counts one call of the multiple service. The work below goes to the methods directly and not
    // through the InstallProtocolInterface thunk, so that thunk's counter and faults play no part.
    if (auto s = fw.enter(Service::InstallMultipleProtocolInterfaces))
        return *s;
    if (handle == nullptr)
        return EFI_INVALID_PARAMETER;
    va_list args;
    va_start(args, handle);
    std::vector<std::pair<const EFI_GUID*, void*>> pairs;
    // The arguments are GUID and interface pairs ended by a null GUID. The GUID is read in the
    // loop condition and the interface in the body, which fixes the order of the two va_arg reads.
    // A null interface does not end the list.
    while (const EFI_GUID* guid = va_arg(args, const EFI_GUID*))
        pairs.emplace_back(guid, va_arg(args, void*));
    va_end(args);
    // Work on a copy so that the caller's handle changes only when all pairs are installed. The
    // same copy is passed for each pair, so a handle filled in by the first install is used by the
    // next ones.
    EFI_HANDLE target = *handle;
    size_t done = 0;
    EFI_STATUS status = EFI_SUCCESS;
    for (; done < pairs.size(); done++) {
        status = fw.install_protocol_interface(&target, pairs[done].first, EFI_NATIVE_INTERFACE,
                                               pairs[done].second);
        if (status != EFI_SUCCESS)
            break;
    }
    if (status != EFI_SUCCESS) {
        // Undo in reverse order, starting below the pair that failed. If the third pair fails,
        // done is 2 and the loop removes pairs 1 and 0. The last test wraps done around, which
        // does not matter because it is not read again.
        while (done-- > 0)
            fw.uninstall_protocol_interface(target, pairs[done].first, pairs[done].second);
        return status;
    }
    *handle = target;
    return EFI_SUCCESS;
}

// Removes the pairs in argument order and, if one fails, puts back those already removed, so the
// caller sees all or nothing as far as the reinstalls succeed.
EFI_STATUS EFIAPI uninstall_multiple(EFI_HANDLE handle, ...)
{
    auto& fw = FakeFirmware::current();
    if (auto s = fw.enter(Service::UninstallMultipleProtocolInterfaces))
        return *s;
    va_list args;
    va_start(args, handle);
    std::vector<std::pair<const EFI_GUID*, void*>> pairs;
    while (const EFI_GUID* guid = va_arg(args, const EFI_GUID*))
        pairs.emplace_back(guid, va_arg(args, void*));
    va_end(args);
    for (size_t i = 0; i < pairs.size(); i++) {
        EFI_STATUS status = fw.uninstall_protocol_interface(handle, pairs[i].first, pairs[i].second);
        if (status != EFI_SUCCESS) {
            // install_protocol_interface takes a pointer to a handle, so it gets a local copy of
            // the by-value argument.
            EFI_HANDLE target = handle;
            // Here i is the index of the failing pair, and counting down from it reinstalls just
            // the earlier ones. Reusing the outer loop's counter is fine because the function
            // returns right after.
            while (i-- > 0)
                fw.install_protocol_interface(&target, pairs[i].first, EFI_NATIVE_INTERFACE,
                                              pairs[i].second);
            // The caller gets this status whatever the single uninstall returned.
            return EFI_INVALID_PARAMETER;
        }
    }
    return EFI_SUCCESS;
}

} // namespace

// Looks the name up by enum value without a range check, so the argument must be a real service
// and not Service::Count.
const char* service_name(Service service)
{
    return service_names[static_cast<size_t>(service)];
}

FakeFirmware& FakeFirmware::current()
{
    // Without an object there is nowhere to record a violation and no state to answer from, so the
    // process stops with a message.
    if (instance_ == nullptr) {
        fputs("fake firmware: a service was called with no firmware in place\n", stderr);
        abort();
    }
    return *instance_;
}

FakeFirmware::FakeFirmware(const Config& config)
    : config_(config), call_counts_(static_cast<size_t>(Service::Count), 0)
{
    // A second object would redirect the thunks away from the first one while its tables were
    // still in use, so this aborts. Tests have to destroy one firmware before building the next.
    if (instance_ != nullptr) {
        fputs("fake firmware: only one instance at a time\n", stderr);
        abort();
    }
    instance_ = this;

    // The extra arena_alignment bytes leave room to move the base up to an aligned address and
    // still have arena_size bytes behind it.
    mapping_size_ = static_cast<size_t>(config_.arena_size) + config_.arena_alignment;
    // MAP_NORESERVE avoids reserving swap for the whole arena up front, so a large one costs
    // little until its pages are touched. Anonymous pages start out as zeros.
    mapping_ = mmap(nullptr, mapping_size_, PROT_READ | PROT_WRITE,
                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping_ == MAP_FAILED) {
        perror("fake firmware: mmap of the arena");
        abort();
    }
    uint32_t raw = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(mapping_));
    uint32_t alignment = config_.arena_alignment ? config_.arena_alignment : EFI_PAGE_SIZE;
    // Rounds up to the next multiple of the alignment, which must be a power of two for the mask
    // to work. With raw 0xb7001000 and alignment 0x100000, the sum is 0xb7100fff and the base
    // becomes 0xb7100000. An alignment of zero falls back to the page size, which mmap already
    // satisfies, so the base then equals raw.
    arena_base_ = (raw + alignment - 1) & ~(alignment - 1);

    setup_tables();

    clear_memory_map();
    if (config_.default_memory_map) {
        // The first 16 pages are 0x10000 bytes, the same range that setup_tables reports as the
        // loaded image. Another 16 pages follow as boot services data, and the rest is free
        // memory. The arena must be larger than 0x20000 bytes, since that amount is subtracted: a
        // 16 MiB arena leaves 0xfe0000 bytes, or 4064 pages.
        set_memory(EfiLoaderCode, arena_base_, 16);
        set_memory(EfiBootServicesData, arena_base_ + 0x10000, 16);
        set_memory(EfiConventionalMemory, arena_base_ + 0x20000,
                   (config_.arena_size - 0x20000) >> EFI_PAGE_SHIFT);
    }
}

FakeFirmware::~FakeFirmware()
{
    // Pool blocks live in the arena's pages: nothing to delete.
    pool_.clear();
    delete[] published_config_;
    // Has to happen before munmap, while the address range still belongs to this arena. Afterwards
    // the same addresses may be handed out for an unrelated mapping.
    poison_free_memory(arena_base_, config_.arena_size, false);
    munmap(mapping_, mapping_size_);
    // Cleared last, which lets a later FakeFirmware pass the check in its constructor.
    instance_ = nullptr;
}

// Fills in the tables in dependency order: services first, then the console and image handles,
// then the system table that points to them. The lambdas capture nothing because they must convert
// to plain function pointers. Most follow one pattern: call enter, return its status if a fault is
// injected, otherwise forward the arguments to the method.
void FakeFirmware::setup_tables()
{
    firmware_vendor_ = u"Dorva fake firmware";

    // Boot services.
    auto& bs = boot_services_;
    bs.Hdr.Signature = EFI_BOOT_SERVICES_SIGNATURE;
    // The major version sits in the upper 16 bits and the minor in the lower, with the minor in
    // tenths: 2 and 70 give 0x00020046, which is UEFI 2.7.
    bs.Hdr.Revision = (2 << 16) | 70;
    bs.Hdr.HeaderSize = sizeof bs;
    bs.RaiseTPL = [](EFI_TPL tpl) -> EFI_TPL {
        auto& fw = current();
        // The result of enter is dropped because this service returns a TPL and no status. The
        // call is counted, but an injected fault has no effect on it.
        fw.enter(Service::RaiseTPL);
        EFI_TPL old = fw.tpl_;
        fw.tpl_ = tpl;
        return old;
    };
    bs.RestoreTPL = [](EFI_TPL tpl) {
        auto& fw = current();
        fw.enter(Service::RestoreTPL);
        fw.tpl_ = tpl;
    };
    bs.AllocatePages = [](EFI_ALLOCATE_TYPE type, EFI_MEMORY_TYPE memory_type, UINTN pages,
                          EFI_PHYSICAL_ADDRESS* memory) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::AllocatePages)) {
            // Injected failures go into the log too, so a test sees the attempt. The requested
            // address is read from the caller's variable, with zero standing in for a null
            // pointer.
            uint64_t requested = memory ? *memory : 0;
            fw.allocate_log_.push_back({requested, pages, memory_type, type, *s, requested});
            return *s;
        }
        return fw.allocate_pages(type, memory_type, pages, memory);
    };
    bs.FreePages = [](EFI_PHYSICAL_ADDRESS memory, UINTN pages) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::FreePages)) {
            // As with AllocatePages, a call that fails by injection is still logged with its
            // arguments.
            fw.free_log_.push_back({memory, pages, 0, 0, *s});
            return *s;
        }
        return fw.free_pages(memory, pages);
    };
    bs.GetMemoryMap = [](UINTN* size, EFI_MEMORY_DESCRIPTOR* map, UINTN* key, UINTN* dsize,
                         UINT32* version) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetMemoryMap))
            return *s;
        return fw.get_memory_map(size, map, key, dsize, version);
    };
    bs.AllocatePool = [](EFI_MEMORY_TYPE type, UINTN size, VOID** buffer) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::AllocatePool))
            return *s;
        return fw.allocate_pool(type, size, buffer);
    };
    bs.FreePool = [](VOID* buffer) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::FreePool))
            return *s;
        return fw.free_pool(buffer);
    };
    bs.CreateEvent = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, VOID* context,
                        EFI_EVENT* event) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CreateEvent))
            return *s;
        return fw.create_event(type, tpl, notify, context, event);
    };
    bs.SetTimer = [](EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::SetTimer))
            return *s;
        return fw.set_timer(event, type, time);
    };
    bs.WaitForEvent = [](UINTN count, EFI_EVENT* events, UINTN* index) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::WaitForEvent))
            return *s;
        return fw.wait_for_event(count, events, index);
    };
    bs.SignalEvent = [](EFI_EVENT event) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::SignalEvent))
            return *s;
        return fw.signal_event(event);
    };
    bs.CloseEvent = [](EFI_EVENT event) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CloseEvent))
            return *s;
        return fw.close_event(event);
    };
    bs.CheckEvent = [](EFI_EVENT event) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CheckEvent))
            return *s;
        return fw.check_event(event);
    };
    bs.InstallProtocolInterface = [](EFI_HANDLE* handle, const EFI_GUID* protocol,
                                     EFI_INTERFACE_TYPE type, VOID* interface) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::InstallProtocolInterface))
            return *s;
        return fw.install_protocol_interface(handle, protocol, type, interface);
    };
    bs.ReinstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* protocol, VOID* old_if,
                                       VOID* new_if) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::ReinstallProtocolInterface))
            return *s;
        return fw.reinstall_protocol_interface(handle, protocol, old_if, new_if);
    };
    bs.UninstallProtocolInterface = [](EFI_HANDLE handle, const EFI_GUID* protocol,
                                       VOID* interface) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::UninstallProtocolInterface))
            return *s;
        return fw.uninstall_protocol_interface(handle, protocol, interface);
    };
    bs.HandleProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol,
                           VOID** interface) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::HandleProtocol))
            return *s;
        return fw.handle_protocol(handle, protocol, interface);
    };
    // Services like this one pass through enter before reporting that they are not implemented. A
    // test that injects a status therefore gets that status back and no violation is recorded.
    bs.RegisterProtocolNotify = [](const EFI_GUID*, EFI_EVENT, VOID**) -> EFI_STATUS {
        if (auto s = current().enter(Service::RegisterProtocolNotify))
            return *s;
        return not_implemented(Service::RegisterProtocolNotify);
    };
    bs.LocateHandle = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                         UINTN* size, EFI_HANDLE* buffer) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::LocateHandle))
            return *s;
        return fw.locate_handle(type, protocol, key, size, buffer);
    };
    bs.LocateDevicePath = [](const EFI_GUID* protocol, EFI_DEVICE_PATH_PROTOCOL** path,
                             EFI_HANDLE* device) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::LocateDevicePath))
            return *s;
        return fw.locate_device_path(protocol, path, device);
    };
    bs.InstallConfigurationTable = [](const EFI_GUID* guid, VOID* table) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::InstallConfigurationTable))
            return *s;
        return fw.install_configuration_table(guid, table);
    };
    bs.LoadImage = [](BOOLEAN, EFI_HANDLE, EFI_DEVICE_PATH_PROTOCOL*, VOID*, UINTN,
                      EFI_HANDLE*) -> EFI_STATUS {
        if (auto s = current().enter(Service::LoadImage))
            return *s;
        return not_implemented(Service::LoadImage);
    };
    bs.StartImage = [](EFI_HANDLE, UINTN*, CHAR16**) -> EFI_STATUS {
        if (auto s = current().enter(Service::StartImage))
            return *s;
        return not_implemented(Service::StartImage);
    };
    bs.Exit = [](EFI_HANDLE, EFI_STATUS, UINTN, CHAR16*) -> EFI_STATUS {
        if (auto s = current().enter(Service::Exit))
            return *s;
        return not_implemented(Service::Exit);
    };
    bs.UnloadImage = [](EFI_HANDLE) -> EFI_STATUS {
        if (auto s = current().enter(Service::UnloadImage))
            return *s;
        return not_implemented(Service::UnloadImage);
    };
    bs.ExitBootServices = [](EFI_HANDLE image, UINTN key) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::ExitBootServices))
            return *s;
        return fw.exit_boot_services(image, key);
    };
    // The counter is raised before it is stored, so successive calls return increasing values.
    // GetNextHighMonotonicCount works on the same 64-bit counter.
    bs.GetNextMonotonicCount = [](UINT64* count) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetNextMonotonicCount))
            return *s;
        if (count == nullptr)
            return EFI_INVALID_PARAMETER;
        *count = ++fw.monotonic_count_;
        return EFI_SUCCESS;
    };
    bs.Stall = [](UINTN microseconds) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::Stall))
            return *s;
        return fw.stall(microseconds);
    };
    bs.SetWatchdogTimer = [](UINTN timeout, UINT64 code, UINTN size, CHAR16* data) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::SetWatchdogTimer))
            return *s;
        return fw.set_watchdog_timer(timeout, code, size, data);
    };
    bs.ConnectController = [](EFI_HANDLE controller, EFI_HANDLE* driver,
                              EFI_DEVICE_PATH_PROTOCOL* remaining, BOOLEAN recursive) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::ConnectController))
            return *s;
        return fw.connect_controller(controller, driver, remaining, recursive);
    };
    bs.DisconnectController = [](EFI_HANDLE controller, EFI_HANDLE driver,
                                 EFI_HANDLE child) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::DisconnectController))
            return *s;
        return fw.disconnect_controller(controller, driver, child);
    };
    bs.OpenProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol, VOID** interface,
                         EFI_HANDLE agent, EFI_HANDLE controller, UINT32 attributes) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::OpenProtocol))
            return *s;
        return fw.open_protocol(handle, protocol, interface, agent, controller, attributes);
    };
    bs.CloseProtocol = [](EFI_HANDLE handle, const EFI_GUID* protocol, EFI_HANDLE agent,
                          EFI_HANDLE controller) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CloseProtocol))
            return *s;
        return fw.close_protocol(handle, protocol, agent, controller);
    };
    bs.OpenProtocolInformation = [](EFI_HANDLE, const EFI_GUID*,
                                    EFI_OPEN_PROTOCOL_INFORMATION_ENTRY**, UINTN*) -> EFI_STATUS {
        if (auto s = current().enter(Service::OpenProtocolInformation))
            return *s;
        return not_implemented(Service::OpenProtocolInformation);
    };
    bs.ProtocolsPerHandle = [](EFI_HANDLE handle, EFI_GUID*** buffer, UINTN* count) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::ProtocolsPerHandle))
            return *s;
        return fw.protocols_per_handle(handle, buffer, count);
    };
    bs.LocateHandleBuffer = [](EFI_LOCATE_SEARCH_TYPE type, const EFI_GUID* protocol, VOID* key,
                               UINTN* count, EFI_HANDLE** buffer) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::LocateHandleBuffer))
            return *s;
        return fw.locate_handle_buffer(type, protocol, key, count, buffer);
    };
    bs.LocateProtocol = [](const EFI_GUID* protocol, VOID* registration,
                           VOID** interface) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::LocateProtocol))
            return *s;
        return fw.locate_protocol(protocol, registration, interface);
    };
    bs.InstallMultipleProtocolInterfaces = install_multiple;
    bs.UninstallMultipleProtocolInterfaces = uninstall_multiple;
    bs.CalculateCrc32 = [](const VOID* data, UINTN size, UINT32* crc) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CalculateCrc32))
            return *s;
        if (data == nullptr || crc == nullptr || size == 0)
            return EFI_INVALID_PARAMETER;
        *crc = crc32_of(data, size);
        return EFI_SUCCESS;
    };
    // There is no status to return, so injected faults are ignored here and in SetMem. memmove is
    // needed because CopyMem allows the source and destination to overlap.
    bs.CopyMem = [](VOID* destination, const VOID* source, UINTN length) {
        current().enter(Service::CopyMem);
        memmove(destination, source, length);
    };
    bs.SetMem = [](VOID* buffer, UINTN size, UINT8 value) {
        current().enter(Service::SetMem);
        // SetMem takes the size before the value, while memset wants the value first, so the two
        // arguments swap places here.
        memset(buffer, value, size);
    };
    // The event group GUID is dropped, so the event is created just as CreateEvent would create it
    // and carries no link to a group.
    bs.CreateEventEx = [](UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, const VOID* context,
                          const EFI_GUID*, EFI_EVENT* event) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::CreateEventEx))
            return *s;
        return fw.create_event(type, tpl, notify, context, event);
    };
    // The checksum covers the whole table, function pointers included, so it must come after the
    // last assignment. Changing an entry later makes the stored CRC stale until update_crc runs
    // again.
    update_crc(&bs.Hdr, sizeof bs);

    // Runtime services.
    auto& rt = runtime_services_;
    rt.Hdr.Signature = EFI_RUNTIME_SERVICES_SIGNATURE;
    rt.Hdr.Revision = (2 << 16) | 70;
    rt.Hdr.HeaderSize = sizeof rt;
    rt.GetTime = [](EFI_TIME* time, EFI_TIME_CAPABILITIES* capabilities) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetTime))
            return *s;
        return fw.get_time(time, capabilities);
    };
    // Returns EFI_UNSUPPORTED without recording a violation, unlike the services that use
    // not_implemented. Callers may probe these optional runtime services without failing a test.
    rt.SetTime = [](EFI_TIME*) -> EFI_STATUS {
        if (auto s = current().enter(Service::SetTime))
            return *s;
        return EFI_UNSUPPORTED;
    };
    rt.GetWakeupTime = [](BOOLEAN*, BOOLEAN*, EFI_TIME*) -> EFI_STATUS {
        if (auto s = current().enter(Service::GetWakeupTime))
            return *s;
        return EFI_UNSUPPORTED;
    };
    rt.SetWakeupTime = [](BOOLEAN, EFI_TIME*) -> EFI_STATUS {
        if (auto s = current().enter(Service::SetWakeupTime))
            return *s;
        return EFI_UNSUPPORTED;
    };
    rt.SetVirtualAddressMap = [](UINTN size, UINTN dsize, UINT32 version,
                                 EFI_MEMORY_DESCRIPTOR* map) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::SetVirtualAddressMap))
            return *s;
        return fw.set_virtual_address_map(size, dsize, version, map);
    };
    // Only checks the argument. The pointer it refers to is left unchanged.
    rt.ConvertPointer = [](UINTN, VOID** address) -> EFI_STATUS {
        if (auto s = current().enter(Service::ConvertPointer))
            return *s;
        return address ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
    };
    rt.GetVariable = [](const CHAR16* name, const EFI_GUID* vendor, UINT32* attributes,
                        UINTN* size, VOID* data) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetVariable))
            return *s;
        return fw.get_variable(name, vendor, attributes, size, data);
    };
    rt.GetNextVariableName = [](UINTN* size, CHAR16* name, EFI_GUID* vendor) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetNextVariableName))
            return *s;
        return fw.get_next_variable_name(size, name, vendor);
    };
    rt.SetVariable = [](const CHAR16* name, const EFI_GUID* vendor, UINT32 attributes, UINTN size,
                        const VOID* data) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::SetVariable))
            return *s;
        return fw.set_variable_service(name, vendor, attributes, size, data);
    };
    rt.GetNextHighMonotonicCount = [](UINT32* high) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::GetNextHighMonotonicCount))
            return *s;
        if (high == nullptr)
            return EFI_INVALID_PARAMETER;
        // Adds one to the upper half and keeps the lower half: a count of 5 becomes 0x100000005
        // and the caller receives 1.
        fw.monotonic_count_ += 1ull << 32;
        *high = static_cast<UINT32>(fw.monotonic_count_ >> 32);
        return EFI_SUCCESS;
    };
    rt.ResetSystem = [](EFI_RESET_TYPE, EFI_STATUS, UINTN, VOID*) {
        auto& fw = current();
        fw.enter(Service::ResetSystem);
        // Recorded before the throw, so the violation remains even if something on the way up
        // catches the exception.
        fw.record_violation("ResetSystem called");
        // Callers do not expect ResetSystem to come back, and there is no status to return. The
        // exception leaves the code under test and goes up to whoever called it, which needs stack
        // unwinding to work through that code.
        throw std::runtime_error("fake firmware: ResetSystem does not return");
    };
    rt.UpdateCapsule = [](EFI_CAPSULE_HEADER**, UINTN, EFI_PHYSICAL_ADDRESS) -> EFI_STATUS {
        if (auto s = current().enter(Service::UpdateCapsule))
            return *s;
        return EFI_UNSUPPORTED;
    };
    rt.QueryCapsuleCapabilities = [](EFI_CAPSULE_HEADER**, UINTN, UINT64*,
                                     EFI_RESET_TYPE*) -> EFI_STATUS {
        if (auto s = current().enter(Service::QueryCapsuleCapabilities))
            return *s;
        return EFI_UNSUPPORTED;
    };
    rt.QueryVariableInfo = [](UINT32, UINT64*, UINT64*, UINT64*) -> EFI_STATUS {
        if (auto s = current().enter(Service::QueryVariableInfo))
            return *s;
        return EFI_UNSUPPORTED;
    };
    update_crc(&rt.Hdr, sizeof rt);

    // Console output and input.
    con_out_mode_ = {1, 0, 0x07, 0, 0, 1};
    // The mode block belongs to the firmware object. The setters below write through
    // console->Mode, so the attribute, cursor position and visibility end up in con_out_mode_,
    // where callers can read them back.
    con_out_.Mode = &con_out_mode_;
    con_out_.Reset = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, BOOLEAN) -> EFI_STATUS {
        if (auto s = current().enter(Service::ConOutReset))
            return *s;
        return EFI_SUCCESS;
    };
    con_out_.OutputString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console,
                               const CHAR16* text) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::OutputString))
            return *s;
        return fw.output_string(console, text);
    };
    con_out_.TestString = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, const CHAR16*) -> EFI_STATUS {
        if (auto s = current().enter(Service::TestString))
            return *s;
        return EFI_SUCCESS;
    };
    con_out_.QueryMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode, UINTN* columns,
                            UINTN* rows) -> EFI_STATUS {
        if (auto s = current().enter(Service::QueryMode))
            return *s;
        // Mode 0 is the one mode offered, matching the maximum of 1 in the mode block and the test
        // in SetMode. The mode is checked before the pointers, so an unknown mode with null
        // pointers gives EFI_UNSUPPORTED.
        if (mode != 0)
            return EFI_UNSUPPORTED;
        if (columns == nullptr || rows == nullptr)
            return EFI_INVALID_PARAMETER;
        *columns = 80;
        *rows = 25;
        return EFI_SUCCESS;
    };
    con_out_.SetMode = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*, UINTN mode) -> EFI_STATUS {
        if (auto s = current().enter(Service::SetMode))
            return *s;
        return mode == 0 ? EFI_SUCCESS : EFI_UNSUPPORTED;
    };
    con_out_.SetAttribute = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console,
                               UINTN attribute) -> EFI_STATUS {
        if (auto s = current().enter(Service::SetAttribute))
            return *s;
        console->Mode->Attribute = static_cast<INT32>(attribute);
        return EFI_SUCCESS;
    };
    // Leaves the captured text and the cursor position alone, so console_text still returns what
    // was printed before the screen was cleared.
    con_out_.ClearScreen = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL*) -> EFI_STATUS {
        if (auto s = current().enter(Service::ClearScreen))
            return *s;
        return EFI_SUCCESS;
    };
    con_out_.SetCursorPosition = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console, UINTN column,
                                    UINTN row) -> EFI_STATUS {
        if (auto s = current().enter(Service::SetCursorPosition))
            return *s;
        console->Mode->CursorColumn = static_cast<INT32>(column);
        console->Mode->CursorRow = static_cast<INT32>(row);
        return EFI_SUCCESS;
    };
    con_out_.EnableCursor = [](EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console,
                               BOOLEAN visible) -> EFI_STATUS {
        if (auto s = current().enter(Service::EnableCursor))
            return *s;
        console->Mode->CursorVisible = visible;
        return EFI_SUCCESS;
    };
    con_in_.Reset = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL*, BOOLEAN) -> EFI_STATUS {
        if (auto s = current().enter(Service::ConInReset))
            return *s;
        return EFI_SUCCESS;
    };
    con_in_.ReadKeyStroke = [](EFI_SIMPLE_TEXT_INPUT_PROTOCOL* console,
                               EFI_INPUT_KEY* key) -> EFI_STATUS {
        auto& fw = current();
        if (auto s = fw.enter(Service::ReadKeyStroke))
            return *s;
        return fw.read_key_stroke(console, key);
    };
    // The key event: ready while a key is available (see event_ready).
    auto key_event = std::make_unique<Event>();
    key_event->type = EVT_NOTIFY_WAIT;
    key_event->tpl = TPL_NOTIFY;
    // Notify-wait events are expected to have a notification function, so this one has an empty
    // one. It does not signal anything itself.
    key_event->notify = [](EFI_EVENT, VOID*) {};
    key_event->context = nullptr;
    con_in_.WaitForKey = key_event.get();
    // Passing get() and std::move in one call is fine, because std::move is only a cast and
    // ownership moves inside emplace, after both arguments are evaluated. The event object stays
    // at the same heap address, so the WaitForKey pointer set above remains valid while events_
    // holds it.
    events_.emplace(key_event.get(), std::move(key_event));

    // One handle carries both the output and the input protocol, and the system table gives this
    // same handle for input, output and standard error.
    console_handle_ = create_handle();
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL_GUID, &con_out_);
    install_protocol(console_handle_, EFI_SIMPLE_TEXT_INPUT_PROTOCOL_GUID, &con_in_);

    // The running image.
    image_handle_ = create_handle();
    loaded_image_.Revision = EFI_LOADED_IMAGE_PROTOCOL_REVISION;
    loaded_image_.SystemTable = &system_table_;
    // The image is reported at the start of the arena with a size of 0x10000, which the default
    // memory map marks as loader code.
    loaded_image_.ImageBase = reinterpret_cast<void*>(static_cast<uintptr_t>(arena_base_));
    loaded_image_.ImageSize = 0x10000;
    loaded_image_.ImageCodeType = EfiLoaderCode;
    loaded_image_.ImageDataType = EfiLoaderData;
    install_protocol(image_handle_, EFI_LOADED_IMAGE_PROTOCOL_GUID, &loaded_image_);

    // The system table.
    auto& st = system_table_;
    st.Hdr.Signature = EFI_SYSTEM_TABLE_SIGNATURE;
    st.Hdr.Revision = (2 << 16) | 70;
    st.Hdr.HeaderSize = sizeof st;
    // The table keeps a raw pointer into the string, so firmware_vendor_ must not be changed or
    // destroyed while the table is in use.
    st.FirmwareVendor = firmware_vendor_.data();
    st.FirmwareRevision = 0x00010000;
    st.ConsoleInHandle = console_handle_;
    st.ConIn = &con_in_;
    st.ConsoleOutHandle = console_handle_;
    st.ConOut = &con_out_;
    st.StandardErrorHandle = console_handle_;
    // Standard error shares the output protocol, so error text lands in the same captured chunks,
    // in call order.
    st.StdErr = &con_out_;
    st.RuntimeServices = &runtime_services_;
    st.BootServices = &boot_services_;
    // Comes last, when the other fields of the system table and the handles they refer to are in
    // place.
    publish_config_tables();
}

void FakeFirmware::update_crc(EFI_TABLE_HEADER* header, uint32_t size)
{
    // The CRC field lies inside the checksummed range and counts as zero by convention. Leaving an
    // old value there would make the result depend on the previous checksum.
    header->CRC32 = 0;
    header->CRC32 = crc32_of(header, size);
}

// The gate at the start of each service call. An empty result means carry on. A value means return
// it without doing the work, and callers test for presence and not for an error, so even an
// injected EFI_SUCCESS skips the service.
std::optional<EFI_STATUS> FakeFirmware::enter(Service service)
{
    size_t index = static_cast<size_t>(service);
    // Counted before the faults are looked at, so call numbers start at 1 and failed calls use up
    // a number as well.
    uint32_t call = ++call_counts_[index];
    if (config_.keep_call_log)
        call_log_.push_back(service);
    // Using a boot service after a successful ExitBootServices is noted, but the call still goes
    // through, so one run can collect several violations.
    if (exited_ && service_kinds[index] == ServiceKind::boot)
        record_violation(std::string(service_name(service)) + " called after ExitBootServices");
    // Several faults may be set for one service. They are tried in the order they were added, and
    // the first match decides the status.
    auto [first, last] = faults_.equal_range(service);
    for (auto it = first; it != last; ++it) {
        const Fault& fault = it->second;
        // With first set to 3, a single fault hits call 3 alone, while a repeating one hits calls
        // 3, 4, 5 and onwards.
        if (call == fault.first || (fault.repeat && call > fault.first))
            return fault.status;
    }
    return std::nullopt;
}

// nth counts from the construction of the firmware, not from this call. If the service has already
// been called twice, the next call is number 3, and a fault for call 1 or 2 will not fire.
void FakeFirmware::fail_call(Service service, uint32_t nth, EFI_STATUS status)
{
    faults_.emplace(service, Fault{nth, false, status});
}

// Keeps failing from call nth onwards until clear_faults is called. If nth has already passed, the
// next call fails.
void FakeFirmware::fail_calls_from(Service service, uint32_t nth, EFI_STATUS status)
{
    faults_.emplace(service, Fault{nth, true, status});
}

// Removes the faults but keeps the call counts, so faults added later must still use the running
// numbers.
void FakeFirmware::clear_faults()
{
    faults_.clear();
}

uint32_t FakeFirmware::call_count(Service service) const
{
    return call_counts_[static_cast<size_t>(service)];
}

void FakeFirmware::record_violation(const std::string& what)
{
    violations_.push_back(what);
}

EFI_STATUS FakeFirmware::exit_boot_services(EFI_HANDLE image, UINTN key)
{
    // Both failing checks return before exited_ is set, so boot services stay usable and the
    // caller can fetch the memory map again and retry with a fresh key.
    if (image != image_handle_)
        return EFI_INVALID_PARAMETER;
    if (key != map_key_)
        return EFI_INVALID_PARAMETER;
    exited_ = true;
    return EFI_SUCCESS;
}

// --- Load options ---------------------------------------------------------------------------

void FakeFirmware::set_load_options_bytes(const void* data, uint32_t size)
{
    // The previous buffer is freed before the copy below, so data must not point into the current
    // load options. A size of zero still produces a non-null pointer, which differs from the state
    // after clear_load_options.
    load_options_.reset(new uint8_t[size]);
    if (size)
        memcpy(load_options_.get(), data, size);
    // The loaded image protocol only borrows this buffer, so its pointer and size have to be
    // updated whenever load_options_ is replaced.
    loaded_image_.LoadOptions = load_options_.get();
    loaded_image_.LoadOptionsSize = size;
}

// The terminator is optional so that a test can also present load options that do not end in a
// zero character.
void FakeFirmware::set_load_options(std::u16string_view text, bool terminate)
{
    std::u16string copy(text);
    if (terminate)
        copy.push_back(0);
    // The size is in bytes, two per UTF-16 unit: "ab" with its terminator is 3 units, or 6 bytes.
    // The local copy may go away on return because the bytes are copied into load_options_.
    set_load_options_bytes(copy.data(), static_cast<uint32_t>(copy.size() * 2));
}

void FakeFirmware::clear_load_options()
{
    // The buffer is released first and the protocol fields are then reset, so no stale pointer
    // remains in loaded_image_.
    load_options_.reset();
    loaded_image_.LoadOptions = nullptr;
    loaded_image_.LoadOptionsSize = 0;
}

// --- Console --------------------------------------------------------------------------------

EFI_STATUS FakeFirmware::output_string(EFI_SIMPLE_TEXT_OUTPUT_PROTOCOL* console,
                                       const CHAR16* text)
{
    // Compares the address, so a copied or wrong protocol pointer is refused. A refused call adds
    // nothing to the captured output.
    if (console != &con_out_ || text == nullptr)
        return EFI_INVALID_PARAMETER;
    // Copies the text up to its terminating zero, one chunk per call. The caller may reuse its
    // buffer, and the boundaries between calls are preserved.
    console_chunks_.emplace_back(text);
    return EFI_SUCCESS;
}

std::u16string FakeFirmware::console_text() const
{
    std::u16string text;
    for (const auto& chunk : console_chunks_)
        text += chunk;
    return text;
}

std::string FakeFirmware::console_utf8() const
{
    // Converts after joining the chunks, so a surrogate pair split over two OutputString calls
    // still becomes one character.
    return to_utf8(console_text());
}

// Picks 1 to 4 bytes by the size of the code point: the first byte holds the length marker and the
// top bits, and each following byte holds six more. For example, 0xe9 gives c3 a9 and 0x20ac gives
// e2 82 ac. The code point must not exceed 0x10ffff, and surrogates are not filtered here, which
// is why to_utf8 replaces them first.
void append_utf8(std::string& out, uint32_t cp)
{
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xc0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xe0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        out += static_cast<char>(0xf0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

std::string to_utf8(std::u16string_view text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); i++) {
        uint32_t cp = text[i];
        // A high surrogate is combined only if a low one follows directly. The length test comes
        // before text[i + 1] is read, so a high surrogate at the very end counts as unpaired.
        if (cp >= 0xd800 && cp <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
            text[i + 1] <= 0xdfff) {
            // Each half supplies ten bits above 0x10000. For d83d de00 that is 0x10000 + 0xf400 +
            // 0x200 = 0x1f600, which append_utf8 writes as f0 9f 98 80. The extra step of i then
            // skips the low half.
            cp = 0x10000 + ((cp - 0xd800) << 10) + (text[i + 1] - 0xdc00);
            i++;
        } else if (cp >= 0xd800 && cp <= 0xdfff) {
            // An unpaired surrogate has no valid UTF-8 form, so it becomes the replacement
            // character, written as ef bf bd. The output stays valid UTF-8 even for broken input.
            cp = 0xfffd;
        }
        append_utf8(out, cp);
    }
    return out;
}

} // namespace fake_uefi
