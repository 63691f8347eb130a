#include "engine/audio_logger_driver.h"

#include "common/debug_log.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/text/text_convert.h"
#include "config/logging_folder.h"
#include "engine/engine_error.h"
#include "media/library_init.h"

#include <filesystem>
#include <mutex>
#include <utility>

namespace quillon {

namespace {

// Kept for the life of the process: the media library and the file system outlive every recording.
const media::impl::LibraryInitTerm libraryInitTerm;
const fs::FsPointer fileSystem;

ErrInfo InitFailure(const std::wstring& text)
{
    return EngineFailure("Init", L"Can't initialize AudioLogger: " + text);
}

// The settings' values that come from peers and become parts of file paths: each must be one plain
// name, so that no subscriber writes outside ParentPath or into another's files by a crafted value.
ErrInfo CheckPathParts(const LoggingDriverInfo& info)
{
    if (const LoggingPathFault fault = FindLoggingPathFault(info)) {
        return InitFailure(fault.member + L" " + fault.text);
    }
    return ErrInfo();
}

// True when folder is ParentPath itself (same) or lies below it, compared after normalisation.
bool LiesUnder(const std::wstring& folder, const std::wstring& parent, bool same)
{
    const std::filesystem::path base = fs::ToFsPath(parent).lexically_normal();
    const std::filesystem::path relative = fs::ToFsPath(folder).lexically_normal().lexically_relative(base);
    if (relative.empty()) {
        return false;
    }
    if (relative == ".") {
        return same;
    }
    return !same && *relative.begin() != "..";
}

// The logger makes its folder on its worker and only logs a failure, while the subscriber would count
// as recording: a folder that cannot be made fails the start here instead, where the driver sees it.
ErrInfo MakeRecordFolder(const std::wstring& folder)
{
    std::error_code error;
    const std::filesystem::path path = fs::ToFsPath(folder);
    std::filesystem::create_directory(path, error);
    std::error_code unused;
    if (std::filesystem::is_directory(path, unused)) {
        return ErrInfo();
    }
    const std::string reason = error ? error.message() : std::string("not a folder");
    return EngineFailure("Start", L"Can't start AudioLogger: cannot create folder \"" +
                                      ShownPathValue(folder) + L"\": " + text::UTF8_UTF16(reason));
}

}  // namespace

struct AbonentServiceAudioLogger::Health
{
    explicit Health(std::function<void()> changed) : changed(std::move(changed)) {}

    // Tells the driver when the flag changed.
    void Set(bool nowFailing, const std::wstring& why)
    {
        {
            std::lock_guard lock(mutex);
            if (nowFailing == failing) {
                return;
            }
            failing = nowFailing;
            reason = nowFailing ? why : std::wstring();
        }
        if (changed) {
            changed();
        }
    }

    const std::function<void()> changed;
    mutable std::mutex mutex;
    bool failing = false;
    std::wstring reason;
};

AbonentServiceAudioLogger::AbonentServiceAudioLogger(const LoggingDriverInfo& info,
                                                     std::shared_ptr<os::BackgroundWorker> worker,
                                                     AudioLoggerServiceOptions options)
    : AbonentServiceT(Velorum::Core::ServiceType::Logging, std::move(worker)), _options(std::move(options)),
      _health(std::make_shared<Health>(_options.healthChanged))
{
    _info = info;
}

// Releasing the logger stops it without waiting: its queued jobs still close the file.
AbonentServiceAudioLogger::~AbonentServiceAudioLogger() = default;

ErrInfo AbonentServiceAudioLogger::Init(const LoggingDriverInfo& info)
{
    if (info.ParentPath.empty()) {
        return InitFailure(L"empty output path");
    }
    if (ErrInfo checked = CheckPathParts(info); !checked) {
        return checked;
    }
    const bool consumerNamesFolder = !info.WriteToRootFolder && info.AbonentDir.empty();
    if (info.ConsumerId.empty() && consumerNamesFolder) {
        return InitFailure(L"empty ConsumerId cannot name the subscriber's folder");
    }
    if (_logger && _logger->IsStarted()) {
        if (ErrInfo stopped = _logger->Stop(true); !stopped) {
            return stopped;
        }
    }
    if (info.ConsumerId.empty() || !info.Format.IsValidAudioFormat()) {
        return ErrInfo();
    }
    _planeBlock.reset();
    _monoFormat.reset();
    media::AudioLoggerSeams seams = _options.seams;
    seams.health = [health = _health, outer = std::move(seams.health)](bool failing,
                                                                       const std::wstring& why) {
        if (outer) {
            outer(failing, why);
        }
        health->Set(failing, why);
    };
    _logger = media::CreateAudioLogger(_worker, std::move(seams));

    media::AudioLoggerInfo loggerInfo;
    loggerInfo.format = info.Format;
    // The files must hold the rate the samples really have: the rate of the driver's blocks.
    const unsigned ownRate = info.Format.GetSampleFrequency();
    const unsigned rate = _options.driverSampleRate != 0 ? _options.driverSampleRate : ownRate;
    loggerInfo.format.SetSampleFrequency(rate);
    loggerInfo.parentFolder = LoggingRecordFolder(info);
    if (info.WriteToRootFolder) {
        loggerInfo.filePrefix = info.FilePrefix;
    }
    if (!LiesUnder(loggerInfo.parentFolder, info.ParentPath, info.WriteToRootFolder)) {
        return InitFailure(L"folder \"" + ShownPathValue(loggerInfo.parentFolder) +
                           L"\" does not lie under \"" + ShownPathValue(info.ParentPath) + L"\"");
    }
    loggerInfo.filePeriodMinutes = 5;
    loggerInfo.accumulatorLength = 0;
    loggerInfo.keepDays = 0;
    loggerInfo.localTime = info.LocalTime;
    loggerInfo.writeToRootFolder = info.WriteToRootFolder;
    if (ErrInfo initialised = _logger->Init(loggerInfo); !initialised) {
        return initialised;
    }
    if (rate != ownRate) {
        _LogOnce(L"Subscriber " + ShownPathValue(info.ConsumerId) + L" asks for " + std::to_wstring(ownRate) +
                 L" Hz; its files are recorded at the driver's " + std::to_wstring(rate) + L" Hz");
    }
    _monoFormat = std::make_shared<media::AudioFormat>(media::AudioCodecType::PCM32Float, rate, 1u);
    _info = info;
    return ErrInfo();
}

void AbonentServiceAudioLogger::_LogOnce(const std::wstring& text)
{
    if (text == _reported) {
        return;
    }
    _reported = text;
    if (_options.log) {
        _options.log->LogRecord(_options.logPrefix + text, 1);
    }
}

ErrInfo AbonentServiceAudioLogger::Start()
{
    if (!_logger) {
        return EngineFailure("Start", L"Internal audio logger is not initialized");
    }
    if (!_logger->IsStarted() && _info.Active) {
        _SetHealth(false, std::wstring());
        // Only a logger Init configured has a folder; another one refuses to start on its own. A folder
        // that cannot be made now (its parent is gone) may be made later: the logger tries again once a
        // second of audio, and the service counts as failing until a file takes audio.
        if (_monoFormat) {
            if (ErrInfo folder = MakeRecordFolder(_logger->GetInfo().parentFolder); !folder) {
                folder.Silent();
                _SetHealth(true, folder.GetErrorStr());
            }
        }
        return _logger->Start();
    }
    return ErrInfo();
}

void AbonentServiceAudioLogger::_SetHealth(bool failing, const std::wstring& reason)
{
    _health->Set(failing, reason);
}

bool AbonentServiceAudioLogger::IsFailing(std::wstring& reason) const
{
    std::lock_guard lock(_health->mutex);
    if (_health->failing) {
        reason = _health->reason;
    }
    return _health->failing;
}

ErrInfo AbonentServiceAudioLogger::Stop()
{
    // Waits for the file jobs: the driver has taken this service out of the cycle's table and holds no
    // lock the cycle takes.
    if (IsStarted()) {
        ErrInfo stopped = _logger->Stop(true);
    }
    return ErrInfo();
}

bool AbonentServiceAudioLogger::IsStarted() const
{
    return _logger && _logger->IsStarted();
}

ErrInfo AbonentServiceAudioLogger::Process(media::AudioBufferPtr in, media::AudioBufferPtr)
{
    if (!_logger) {
        return EngineFailure("Process", L"AudioLogger is not initialized yet");
    }
    return _logger->Log(std::move(in));
}

ErrInfo AbonentServiceAudioLogger::Process(const float* in, float*, const media::SampleCounter& count)
{
    if (!in || !_monoFormat || !_logger || count <= 0) {
        return EngineFailure("Process", L"Error of data buffer mapping");
    }
    // Refers to the driver's block for this call only; the logger copies what it keeps. The wrapper is
    // made once and pointed at each cycle's plane, so the cycle allocates nothing.
    auto* memory = const_cast<float*>(in);
    const auto bytes = static_cast<unsigned long>(count) * sizeof(float);
    if (!_planeBlock || _planeBlock.use_count() != 1 || !_planeBlock->GetBufferPtr() ||
        !_planeBlock->GetBufferPtr()->AttachMemoryToBuffer(memory, bytes, bytes)) {
        _planeBlock = media::AudioBuffer::AllocateAndAttachMemory(media::AudioBuffer::FormatPtr(_monoFormat),
                                                                  memory, 32, true, count, count);
        if (!_planeBlock) {
            return EngineFailure("Process", L"Error of data buffer mapping");
        }
    }
    ErrInfo logged = _logger->Log(_planeBlock);
    _planeBlock->GetBufferPtr()->DetachMemoryFromBuffer();
    return logged;
}

AudioLoggerDriver::AudioLoggerDriver(Core::IServiceBrain& brain, std::shared_ptr<os::BackgroundWorker> worker,
                                     media::AudioLoggerSeams seams)
    : MultiAbonentServiceDriverT(brain, worker), _loggerWorker(std::move(worker)), _seams(std::move(seams))
{}

AudioLoggerDriver::~AudioLoggerDriver()
{
    MultiAbonentServiceDriverT::DeInit();
}

AudioLoggerDriver::Service* AudioLoggerDriver::CreateAbonentService(const LoggingDriverInfo& info)
{
    AudioLoggerServiceOptions options;
    options.driverSampleRate = _driverInfo.Format.GetSampleFrequency();
    options.log = _log;
    options.logPrefix = _logPrefix;
    options.seams = _seams;
    options.healthChanged = ServiceHealthNudge();
    return new AbonentServiceAudioLogger(info, _loggerWorker, std::move(options));
}

std::shared_ptr<IAudioDriver> CreateAudioLoggerDriver(const DriverFactoryArgs& args)
{
    if (!args.worker) {
        return nullptr;
    }
    return std::make_shared<AudioLoggerDriver>(args.brain, args.worker);
}

void RegisterAudioLoggerDriverKind()
{
    RegisterDriverKind(Velorum::Core::ServiceType::Logging, CreateAudioLoggerDriver);
}

}  // namespace quillon
