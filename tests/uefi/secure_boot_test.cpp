// Secure Boot state from "SecureBoot", "SetupMode" and "MokSBStateRT".

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "options.h"
#include "secure_boot.h"
#include "stub_test.h"

using fake_uefi::Service;

namespace {

// The default for each Setting, so a case names attributes only where they matter. That is the
// shim state, which turns validation off only while it is volatile.
constexpr uint32_t volatile_attributes =
    EFI_VARIABLE_BOOTSERVICE_ACCESS | EFI_VARIABLE_RUNTIME_ACCESS;
constexpr uint32_t non_volatile_attributes = EFI_VARIABLE_NON_VOLATILE | volatile_attributes;

// What GetVariable was asked, as the stub asked it.
struct VariableRead {
    std::string name;
    bool global_vendor;
    bool attributes_asked;
    // The buffer size on entry, or 0 when no size pointer was passed.
    UINTN size;
};

// Filled by logging_get_variable and emptied by the fixture's constructor, because it outlives a
// single test.
std::vector<VariableRead> reads;
EFI_GET_VARIABLE firmware_get_variable;

// Stands in for GetVariable in the firmware's service table: it logs the request, then forwards it
// to the saved service with the arguments unchanged.
EFI_STATUS EFIAPI logging_get_variable(const CHAR16* name, const EFI_GUID* vendor,
                                       UINT32* attributes, UINTN* size, VOID* data)
{
    // Logged before forwarding, since GetVariable writes the variable's real size back through the
    // size pointer. This also records reads that go on to fail.
    reads.push_back({fake_uefi::to_utf8(name), efi_guid_equal(*vendor, EFI_GLOBAL_VARIABLE),
                     attributes != nullptr, size ? *size : 0});
    return firmware_get_variable(name, vendor, attributes, size, data);
}

class SecureBootTest : public StubTest {
protected:
    // The base constructor has already built the firmware, so fw can be used here. The hook sits
    // in that firmware's service table, and a test that restarted the firmware would have to set
    // it again.
    SecureBootTest()
    {
        reads.clear();
        firmware_get_variable = fw->runtime_services()->GetVariable;
        fw->runtime_services()->GetVariable = logging_get_variable;
    }

    // Reading variables allocates nothing.
    void TearDown() override
    {
        EXPECT_EQ(fw->allocated_pages(), 0u);
        EXPECT_EQ(fw->live_pool_count(), 0u);
        EXPECT_TRUE(fw->violations().empty());
    }
};

// One variable's contents: Setting{{1}} is the single byte 1, Setting{{1, 0}} is two bytes, and
// Setting{{}} is a variable that exists but is empty.
struct Setting {
    std::vector<uint8_t> data;
    uint32_t attributes = volatile_attributes;
};

// One row of the table. An empty optional leaves that variable unset, which differs from a Setting
// without data.
struct StateCase {
    const char* label;
    std::optional<Setting> secure_boot;
    std::optional<Setting> setup_mode;
    std::optional<Setting> shim_state;
    // Counted from 1. As the variables are read in a fixed order, 1 fails SecureBoot, 2 SetupMode
    // and 3 MokSBStateRT.
    uint32_t failing_read;          // GetVariable call to fail with EFI_DEVICE_ERROR (0: none)
    secure_boot_state state;
    std::vector<std::string> names; // read, in order
};

const std::string enabled_line = "EFI stub: UEFI Secure Boot is enabled.\r\n";
const std::string unknown_line =
    "EFI stub: ERROR: Could not determine UEFI Secure Boot status.\r\n";

// The reading stops as soon as the answer is known: after SecureBoot when it is absent or
// unusable, after SetupMode when SecureBoot is 0 or SetupMode is 1, and otherwise only after the
// shim's variable.
const std::vector<std::string> first = {"SecureBoot"};
const std::vector<std::string> first_two = {"SecureBoot", "SetupMode"};
const std::vector<std::string> all_three = {"SecureBoot", "SetupMode", "MokSBStateRT"};

// Errors weigh differently by variable. A SecureBoot that is unreadable, empty or too long gives
// the unknown state, while a SetupMode or shim state with the same fault is treated as if absent
// and leaves Secure Boot enabled. Only the exact value 1 counts for those two, whereas a
// SecureBoot of 2 is on.
const StateCase state_cases[] = {
    {"no SecureBoot variable", {}, {}, {}, 0, secure_boot_disabled, first},
    {"SecureBoot 0", Setting{{0}}, Setting{{0}}, {}, 0, secure_boot_disabled, first_two},
    {"SecureBoot 0 while in setup mode", Setting{{0}}, Setting{{1}}, {}, 0, secure_boot_disabled,
     first_two},
    {"setup mode", Setting{{1}}, Setting{{1}}, {}, 0, secure_boot_disabled, first_two},
    {"user mode, no shim", Setting{{1}}, Setting{{0}}, {}, 0, secure_boot_enabled, all_three},
    {"no SetupMode, no shim", Setting{{1}}, {}, {}, 0, secure_boot_enabled, all_three},
    {"SecureBoot 2 counts as on", Setting{{2}}, {}, {}, 0, secure_boot_enabled, all_three},
    {"SetupMode 2 is not setup mode", Setting{{1}}, Setting{{2}}, {}, 0, secure_boot_enabled,
     all_three},
    {"SetupMode of two bytes", Setting{{1}}, Setting{{1, 0}}, {}, 0, secure_boot_enabled,
     all_three},
    {"empty SetupMode", Setting{{1}}, Setting{{}}, {}, 0, secure_boot_enabled, all_three},
    {"SetupMode unreadable", Setting{{1}}, Setting{{1}}, {}, 2, secure_boot_enabled, all_three},
    {"shim validation off, volatile", Setting{{1}}, {}, Setting{{1}}, 0, secure_boot_disabled,
     all_three},
    {"shim validation off, non-volatile", Setting{{1}}, {},
     Setting{{1}, non_volatile_attributes}, 0, secure_boot_enabled, all_three},
    {"shim state 2", Setting{{1}}, {}, Setting{{2}}, 0, secure_boot_enabled, all_three},
    {"shim state of two bytes", Setting{{1}}, {}, Setting{{1, 1}}, 0, secure_boot_enabled,
     all_three},
    {"empty shim state", Setting{{1}}, {}, Setting{{}}, 0, secure_boot_enabled, all_three},
    {"shim state unreadable", Setting{{1}}, {}, Setting{{1}}, 3, secure_boot_enabled, all_three},
    {"SecureBoot of two bytes", Setting{{0, 0}}, Setting{{1}}, {}, 0, secure_boot_unknown, first},
    {"empty SecureBoot", Setting{{}}, Setting{{1}}, {}, 0, secure_boot_unknown, first},
    {"SecureBoot unreadable", Setting{{0}}, Setting{{1}}, {}, 1, secure_boot_unknown, first},
};

// SecureBootTest already derives from testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class StateCases : public SecureBootTest, public ::testing::WithParamInterface<StateCase> {};

TEST_P(StateCases, GiveThisState)
{
    const StateCase& c = GetParam();
    if (c.secure_boot)
        fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, c.secure_boot->attributes,
                         c.secure_boot->data);
    if (c.setup_mode)
        fw->set_variable(u"SetupMode", EFI_GLOBAL_VARIABLE, c.setup_mode->attributes,
                         c.setup_mode->data);
    if (c.shim_state)
        fw->set_variable(u"MokSBStateRT", BOOT_SHIM_VARIABLE_GUID, c.shim_state->attributes,
                         c.shim_state->data);
    // No variable has been read on this firmware yet, so the call number of the case can be used
    // as it stands.
    if (c.failing_read)
        fw->fail_call(Service::GetVariable, c.failing_read, EFI_DEVICE_ERROR);

    EXPECT_EQ(read_secure_boot_state(), c.state) << c.label;
    // The disabled state prints nothing.
    std::string expected = c.state == secure_boot_enabled   ? enabled_line
                           : c.state == secure_boot_unknown ? unknown_line
                                                            : "";
    EXPECT_EQ(console(), expected) << c.label;

    std::vector<std::string> names;
    for (const auto& r : reads) {
        names.push_back(r.name);
        // One byte is offered for each variable, so a value of two bytes cannot fit and its read
        // fails.
        EXPECT_EQ(r.size, 1u) << c.label << ": " << r.name;
        bool shim = r.name == "MokSBStateRT";
        EXPECT_EQ(r.global_vendor, !shim) << c.label << ": " << r.name;
        // Attributes are asked for only with the shim's variable, the one whose volatility decides
        // the result.
        EXPECT_EQ(r.attributes_asked, shim) << c.label << ": " << r.name;
    }
    EXPECT_EQ(names, c.names) << c.label;
}

// The labels hold spaces and commas, which gtest does not accept in test names, so the index names
// the case and the label appears in the failure messages.
INSTANTIATE_TEST_SUITE_P(Table, StateCases, ::testing::ValuesIn(state_cases),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

// The same byte under the shim's own GUID would give the disabled state, as the table shows; here
// only the vendor differs.
TEST_F(SecureBootTest, ShimStateUnderAnotherVendorIsNotTheShims)
{
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    fw->set_variable(u"MokSBStateRT", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    EXPECT_EQ(read_secure_boot_state(), secure_boot_enabled);
}

TEST_F(SecureBootTest, QuietLevelHidesTheInformationLineOnly)
{
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1});
    // Level 4 drops the enabled line but still lets the error line through.
    console_level = 4;
    EXPECT_EQ(read_secure_boot_state(), secure_boot_enabled);
    EXPECT_EQ(console(), "");
    // This replaces the value with two bytes, which turns the state to unknown.
    fw->set_variable(u"SecureBoot", EFI_GLOBAL_VARIABLE, volatile_attributes, {1, 1});
    EXPECT_EQ(read_secure_boot_state(), secure_boot_unknown);
    EXPECT_EQ(console(), unknown_line);
}

} // namespace
