/*
 * Reads a list of subscriber setups from JSON and decides whether a driver would take the whole
 * list. ReadAbonentSetups turns each element into a setup, DescribeAbonentSetupsTarget gathers
 * what is known of the driver, and CheckAbonentSetups compares the two, matching setups to
 * channels by position. Reading and checking both stop at the first fault. The helpers that judge
 * settings return a text naming the member, empty when nothing is wrong. For active recording
 * subscribers the answer also depends on the file system at the moment of the call.
 */
#include "config/abonent_setup_rules.h"

#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "config/driver_validation.h"
#include "config/logging_folder.h"

#include <unistd.h>

#include <exception>
#include <filesystem>
#include <variant>

namespace quillon {

namespace {

using Velorum::Core::ServiceType;

std::wstring ElementPath(size_t index)
{
    return L"[" + std::to_wstring(index) + L"]";
}

// A state's entry holds its settings inline: no "Settings", a "Type" that names a kind.
bool IsStateEntry(const JSON::Value& element)
{
    // "Settings" decides first: an element that has it is read as a setup even if it also carries
    // an inline "Type".
    if (element.FindEx(L"Settings").second != nullptr) {
        return false;
    }
    const auto type = Velorum::Core::StrToServiceType(element.TryGet<std::wstring>(L"Type", L"Undefined"));
    return !std::holds_alternative<std::monostate>(MakeDriverSettings(type));
}

// Reads one element into setup; the member at fault when it cannot.
ErrInfo ReadElement(const JSON::Value& element, const std::wstring& path, AbonentSetup& setup)
{
    ErrInfo result("ReadAbonentSetups", __FILE__, __LINE__);
    if (!element.IsObject()) {
        return result.StrError(L"\"" + path + L"\" is not an object");
    }
    const bool entry = IsStateEntry(element);
    // Reading can fail by returning false or by raising. The exception's text is kept as a
    // fallback for when the check below finds no member to name.
    std::string raised;
    try {
        if (entry) {
            setup.ConsumerId = element.TryGet<std::wstring>(L"ConsumerId", {});
            if (setup.Settings.SetFromJson(element)) {
                return result;
            }
        } else if (setup.SetFromJson(element)) {
            return result;
        }
    } catch (const std::exception& e) {
        raised = e.what();
    }
    // Each shape needs its own check so that the path fits what the caller sent: "[0].Format" for
    // a state's entry, "[0].Settings.Format" for a setup.
    ErrInfo fault = entry ? CheckDriverInfoJson(element, DriverJsonCheck::Readable, path)
                          : CheckAbonentSetupJson(element, path);
    fault.Silent();
    if (!fault.IsOk()) {
        return result.StrError(fault.GetErrorStr());
    }
    return result.StrError(
        L"\"" + path + L"\": " +
        (raised.empty() ? std::wstring(L"the settings cannot be read") : text::UTF8_UTF16(raised)));
}

// A path made absolute against the current folder, as the recorder opens it, without "." and "..".
std::filesystem::path AbsoluteFolder(const std::wstring& folder)
{
    // Joining with an absolute folder drops the left side, so only a relative one counts from the
    // current folder.
    std::error_code error;
    std::filesystem::path path =
        (std::filesystem::current_path(error) / fs::ToFsPath(folder)).lexically_normal();
    // A trailing slash survives normalizing and would make parent_path give the folder itself.
    // "/rec/a/" becomes "/rec/a" here, so RecordFolderFault finds "/rec" above it. The root has no
    // file name either and is kept.
    if (!path.has_filename() && path != path.root_path()) {
        path = path.parent_path();
    }
    return path;
}

bool IsWritableFolder(const std::filesystem::path& folder)
{
    // Making a file in a folder takes both write and search permission.
    return access(folder.c_str(), W_OK | X_OK) == 0;
}

std::wstring QuotedPathValue(const std::wstring& value)
{
    return L"\"" + ShownPathValue(value) + L"\"";
}

// Why the recorder could not write the subscriber's files now, as "what is wrong" for the member it
// names; empty member when it can. The recorder makes its own folder, but none of the folders above it.
LoggingPathFault RecordFolderFault(const LoggingDriverInfo& info)
{
    const std::wstring shown = LoggingRecordFolder(info);
    const std::filesystem::path folder = AbsoluteFolder(shown);
    const std::wstring folderMember = info.WriteToRootFolder    ? L"ParentPath"
                                      : info.AbonentDir.empty() ? L"ConsumerId"
                                                                : L"AbonentDir";
    // With an error code these calls do not throw. A folder that cannot be examined counts as not
    // existing, and the check goes on to the folder above it.
    std::error_code error;
    if (std::filesystem::exists(folder, error)) {
        if (!std::filesystem::is_directory(folder, error)) {
            return {folderMember, L"names " + QuotedPathValue(shown) + L", which is not a folder"};
        }
        if (!IsWritableFolder(folder)) {
            return {folderMember, L"the folder " + QuotedPathValue(shown) + L" is not writable"};
        }
        return {};
    }
    // The folder is not there, so the recorder would have to make it: for "/rec/a", "/rec" must
    // exist and be writable.
    const std::filesystem::path above = folder.parent_path();
    if (!std::filesystem::is_directory(above, error)) {
        return {L"ParentPath", info.WriteToRootFolder
                                   ? QuotedPathValue(info.ParentPath) +
                                         L" cannot be made: the folder above it does not "
                                         L"exist"
                                   : QuotedPathValue(info.ParentPath) + L" is not an existing folder"};
    }
    if (!IsWritableFolder(above)) {
        return {L"ParentPath", QuotedPathValue(info.ParentPath) + L" is not writable"};
    }
    return {};
}

// Why a recording subscriber's settings could not be served, as "\"member\": what is wrong" with the
// member below at; empty when they can.
std::wstring LoggingSetupFault(const LoggingDriverInfo& info, const std::wstring& at)
{
    if (info.ConsumerId.empty()) {
        return {};  // clears the subscriber
    }
    if (info.Active) {
        ErrInfo format = CheckAudioFormat(info.Format, MemberPath(at, L"Format"), false);
        format.Silent();
        if (!format.IsOk()) {
            return format.GetErrorStr();
        }
        // A well-formed format is not enough: its codec must also be one the recorder can write.
        const media::AudioCodecType codec = info.Format.GetCodecType();
        if (!RecorderWritesCodec(codec)) {
            return L"\"" + MemberPath(at, L"Format.CodecType") + L"\": \"" +
                   media::AudioCodecTypeToName(codec) +
                   L"\" is not a format the recorder writes; it writes " + RecorderCodecNamesText();
        }
    }
    const auto fault = [&at](const LoggingPathFault& found) {
        return L"\"" + MemberPath(at, found.member) + L"\": " + found.text;
    };
    // The recorder cannot be set up with these, active or not.
    if (info.ParentPath.empty()) {
        return fault({L"ParentPath", L"is empty"});
    }
    if (const LoggingPathFault part = FindLoggingPathFault(info)) {
        return fault(part);
    }
    if (!info.Active) {
        return {};
    }
    // Comes last and only for an active subscriber, so the file system is consulted only once the
    // path settings have passed the checks above.
    if (const LoggingPathFault folder = RecordFolderFault(info)) {
        return fault(folder);
    }
    return {};
}

// Why a generator subscriber could never play, as "\"member\": what is wrong"; empty when it can.
std::wstring GeneratorSetupFault(const GeneratorDriverInfo& info, const std::wstring& at)
{
    // Never a source, with a subscriber or without.
    if (ErrInfo checked = CheckGeneratorSettings(info, at); !checked.IsOk()) {
        checked.Silent();
        return checked.GetErrorStr();
    }
    // Types 1 to 5 come with a parameter record; 0, or none, without.
    if (info.Active && !info.ConsumerId.empty() && !info.GeneratorInfo) {
        return L"\"" + MemberPath(at, L"GeneratorType") +
               L"\": an active subscriber needs a generator type (1 sine, 2 crooked sine, 3 silence, 4 white "
               L"noise, 5 pink noise): with none it plays nothing";
    }
    // An inactive subscriber, or one without a "ConsumerId", passes without a generator type.
    return {};
}

// Whether the setup asks for what the channel holds, whatever "DriverId" it carries.
bool AsksForWhatItHolds(const LoggingDriverInfo& setup, const std::vector<LoggingDriverInfo>& held,
                        size_t index)
{
    // A channel beyond the held list has nothing to compare with, so its setup gets the full
    // check.
    if (index >= held.size()) {
        return false;
    }
    // The copy takes over the held "DriverId", so a difference in that member alone does not count
    // in the comparison.
    LoggingDriverInfo same = setup;
    same.DriverId = held[index].DriverId;
    return same == held[index];
}

}  // namespace

// Without a configuration the kind stays Undefined, which CheckAbonentSetups refuses. Without an
// audio format there are 0 channels, so even a list of one setup is too long, while an empty list
// still passes for a recording or generator driver.
AbonentSetupsTarget DescribeAbonentSetupsTarget(const std::wstring& driverId, const DriverConfig* config,
                                                const DriverState* state)
{
    AbonentSetupsTarget target;
    target.driverId = driverId;
    if (config) {
        target.kind = config->GetServiceType();
        const auto format = config->GetAudioFormatPtr();
        target.channels = format ? format->GetNumberOfChannels() : 0;
    }
    // Null also when the state belongs to another kind of driver; the recording list then stays
    // empty and every recording setup is checked in full.
    const auto* list =
        state ? std::get_if<DriverSpecificStateT<LoggingDriverInfo>>(&state->Specific) : nullptr;
    if (list) {
        for (const AbonentDataT<LoggingDriverInfo>& entry : list->Abonents) {
            target.recording.push_back(entry.Settings);
        }
    }
    return target;
}

// On failure setups holds the elements read so far and the failing one, so use it only when the
// result is OK.
ErrInfo ReadAbonentSetups(const JSON::Value& body, std::vector<AbonentSetup>& setups)
{
    ErrInfo result("ReadAbonentSetups", __FILE__, __LINE__);
    setups.clear();
    if (body.Type() != JSON::ObjectType_t::Array) {
        return result.StrError(L"The body is not a JSON array of subscriber setups");
    }
    for (size_t i = 0; i < body.ArraySize(); ++i) {
        setups.emplace_back(ServiceType::Undefined);
        if (ErrInfo read = ReadElement(body[static_cast<unsigned long>(i)], ElementPath(i), setups.back());
            !read.IsOk()) {
            return read;
        }
    }
    return result;
}

ErrInfo CheckAbonentSetups(const AbonentSetupsTarget& driver, const std::vector<AbonentSetup>& setups)
{
    ErrInfo result("CheckAbonentSetups", __FILE__, __LINE__);
    const std::wstring kindText = Velorum::Core::ServiceTypeToStr(driver.kind);
    const std::wstring named = L"the \"" + kindText + L"\" driver \"" + driver.driverId + L"\"";
    if (driver.kind != ServiceType::Logging && driver.kind != ServiceType::Generator) {
        return result.GenericError(422, L"The \"" + kindText + L"\" driver \"" + driver.driverId +
                                            L"\" serves no subscribers");
    }
    // The first setup too many has the channel count as its index: three setups for 2 channels
    // give an error at "[2]", for the missing channel 2, counted from 0.
    if (setups.size() > driver.channels) {
        const std::wstring channel = std::to_wstring(driver.channels);
        return result.GenericError(422, L"\"" + ElementPath(driver.channels) + L"\": " + named +
                                            L" has no channel " + channel +
                                            L" for it (one subscriber per channel)");
    }
    for (size_t i = 0; i < setups.size(); ++i) {
        const std::wstring at = ElementPath(i) + L".Settings";
        const DriverInfoVar& settings = setups[i].Settings;
        const ServiceType setupKind = settings.GetServiceType();
        if (setupKind == ServiceType::Undefined) {
            continue;  // leaves its subscriber as it is
        }
        // Undefined must be passed over before this comparison, which would refuse it: the
        // driver's kind is Logging or Generator by now.
        if (setupKind != driver.kind) {
            return result.GenericError(422, L"\"" + MemberPath(at, L"Type") + L"\": \"" +
                                                Velorum::Core::ServiceTypeToStr(setupKind) +
                                                L"\" does not fit " + named);
        }
        std::wstring fault;
        if (const auto* logging = settings.GetIf<LoggingDriverInfo>()) {
            // Asked before LoggingSetupFault, since that would refuse unchanged settings whose
            // folder is gone for the moment.
            if (!AsksForWhatItHolds(*logging, driver.recording, i)) {
                fault = LoggingSetupFault(*logging, at);
            }
        } else if (const auto* generator = settings.GetIf<GeneratorDriverInfo>()) {
            fault = GeneratorSetupFault(*generator, at);
        }
        if (!fault.empty()) {
            return result.GenericError(422, fault);
        }
    }
    return result;
}

}  // namespace quillon
