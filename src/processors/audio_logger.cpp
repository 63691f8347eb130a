#include "processors/audio_logger.h"

#include "codecs/mpeg/mpeg_encoder.h"
#include "common/debug_log.h"
#include "common/environment.h"
#include "common/fs/dir_list.h"
#include "common/fs/file_system.h"
#include "common/fs/paths.h"
#include "common/sys_error.h"
#include "common/text/text_convert.h"
#include "media/codec/mpeg1_audio_parameters.h"
#include "media/library_init.h"
#include "processors/file_writer.h"
#include "processors/riff_wave_file_writer2.h"
#include "runtime/background_worker.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <cwchar>
#include <mutex>
#include <stdexcept>
#include <sys/stat.h>
#include <utility>
#include <vector>

namespace media {

namespace {

fs::FsPointer audioLoggerFs;
impl::LibraryInitTerm mediaLibrary;
MPEG::EncoderLibraryInitTerm encoderLibrary;

constexpr const char* kFile = "audio_logger.cpp";
constexpr unsigned kMaxNameSuffix = 1000;
// Raw loggers have no duration: their queue bound counts each block as this many milliseconds.
constexpr uint64_t kRawBlockMilliseconds = 100;

enum class Kind
{
    None = 0,
    Raw = 1,
    Wav = 2,
    Mp3 = 3,
};

std::wstring ErrorText(int error)
{
    wchar_t buffer[256];
    os::SystemErrCodeText(error, buffer, sizeof(buffer) / sizeof(buffer[0]));
    return buffer;
}

ErrInfo Failure(const char* method, const wchar_t* text)
{
    ErrInfo result(method, kFile, 0);
    result.StrError(text);
    return result;
}

// "1.5 s of audio", or "N bytes" without a rate.
std::wstring AmountText(uint64_t bytes, uint64_t bytesPerSecond)
{
    if (bytesPerSecond == 0) {
        return std::to_wstring(bytes) + L" bytes";
    }
    wchar_t seconds[32];
    std::swprintf(seconds, sizeof(seconds) / sizeof(seconds[0]), L"%.1f",
                  double(bytes) / double(bytesPerSecond));
    return std::wstring(seconds) + L" s of audio";
}

// What the file jobs need of one Init. Shared with the jobs and never changed, except the encoder,
// which only the jobs use, one at a time.
struct ChainConfig
{
    Kind kind = Kind::None;
    AudioLoggerInfo info;
    AudioFormat loggerFormat;
    std::wstring extension;
    unsigned mp3Channels = 0;
    size_t mp3FrameBytes = 0;  // the longest frame at the encoder's bit rate
    std::unique_ptr<MPEG::Encoder> encoder;
    std::vector<unsigned char> mp3Output;
};

// Audio bytes per second of a logger's files; 0 for raw loggers, whose bytes have no duration.
uint64_t BytesPerSecond(const ChainConfig& config)
{
    return config.kind == Kind::Raw
               ? 0
               : uint64_t(config.loggerFormat.GetPcmFrameSize()) * config.loggerFormat.GetSampleFrequency();
}

enum class CommandKind
{
    CreateFolder,
    OpenFile,
    WriteBlock,
    CloseFile,
};

struct Command
{
    CommandKind kind = CommandKind::CloseFile;
    std::shared_ptr<ChainConfig> config;
    std::shared_ptr<const std::wstring> root;
    DateTime::UnpackedValue time;
    std::vector<unsigned char> block;
    size_t length = 0;
};

// The file side of one logger: commands queued by the logger's thread and run in order as jobs of one
// workflow. Blocks go back to a pool after writing, so the steady state allocates nothing.
class AsyncTaskChain
{
public:
    // The worker is the logger's, which holds it; the jobs never touch it, so a pool holding the chain
    // in a queued job holds no reference on itself.
    AsyncTaskChain(os::BackgroundWorker* worker, std::function<void(const std::wstring&)> report,
                   std::function<void(bool, const std::wstring&)> health)
        : _worker(worker), _report(std::move(report)), _health(std::move(health))
    {}

    uint64_t Workflow() const { return reinterpret_cast<uintptr_t>(this); }

    // Prepares the pool and queue for blocks of the size, at most maxBlocks of them queued.
    void Prepare(size_t blockSize, uint64_t maxBlocks)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        _maxBlocks = std::max<uint64_t>(maxBlocks, 2);
        if (blockSize != _blockSize) {
            _pool.clear();
            _blockSize = blockSize;
        }
        _pool.reserve(static_cast<size_t>(_maxBlocks) + 2);
        _Reserve(static_cast<size_t>(_maxBlocks) + 16);
    }

    // A zeroed block of the prepared size, from the pool when it has one.
    std::vector<unsigned char> TakeBlock()
    {
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (!_pool.empty()) {
                std::vector<unsigned char> block = std::move(_pool.back());
                _pool.pop_back();
                if (block.size() == _blockSize) {
                    return block;
                }
            }
        }
        return std::vector<unsigned char>(_blockSize);
    }

    // False when the worker cannot take the command; a refused block goes back to the pool.
    bool Post(Command&& command)
    {
        if (!_worker || !_worker->Started()) {
            if (command.kind == CommandKind::WriteBlock) {
                _GiveBack(std::move(command.block));
            }
            return false;
        }
        {
            std::lock_guard<std::mutex> lock(_mutex);
            if (command.kind == CommandKind::WriteBlock) {
                if (_queuedBlocks >= _maxBlocks) {
                    return false;
                }
                ++_queuedBlocks;
            }
            if (_count == _ring.size()) {
                _Reserve(_ring.size() * 2 + 16);
            }
            _ring[(_head + _count) % _ring.size()] = std::move(command);
            ++_count;
            if (_drainQueued) {
                return true;  // the queued or running drain job takes this command too
            }
            _drainQueued = true;
        }
        // One drain job at a time, holding a plain pointer, which std::function keeps without allocating;
        // Release keeps the chain alive until every job queued before it has run.
        os::BackgroundWorker::Job job = [this] { Run(); };
        _worker->AddJob(Workflow(), std::move(job));
        if (job) {
            // Refused by a pool that stopped meanwhile: the commands wait for the next accepted job.
            std::lock_guard<std::mutex> lock(_mutex);
            _drainQueued = false;
        }
        return true;
    }

    // Hands the chain to a last job of its workflow, so the jobs queued before it still run.
    static void Release(std::shared_ptr<AsyncTaskChain> chain)
    {
        os::BackgroundWorker* const worker = chain->_worker;
        if (!worker) {
            return;
        }
        const uint64_t workflow = chain->Workflow();
        os::BackgroundWorker::Job job = [chain]() mutable { chain.reset(); };
        chain.reset();
        worker->AddJob(workflow, std::move(job));
        if (job) {
            // Refused by a stopped pool: its queued jobs would run after the chain is gone.
            worker->ClearPending(workflow);
        }
    }

    void WaitAllJobsCompleted()
    {
        if (_worker) {
            _worker->Wait(Workflow());
        }
    }

    uint64_t LostBytes() const { return _lostBytes.load(std::memory_order_relaxed); }
    void AddLostBytes(uint64_t bytes) { _lostBytes.fetch_add(bytes, std::memory_order_relaxed); }

    void Run()
    {
        for (;;) {
            Command command;
            {
                std::lock_guard<std::mutex> lock(_mutex);
                if (_count == 0) {
                    _drainQueued = false;
                    return;
                }
                command = std::move(_ring[_head]);
                _head = (_head + 1) % _ring.size();
                --_count;
            }
            switch (command.kind) {
            case CommandKind::CreateFolder:
                // A new run: its first write tells the health again.
                _healthTold = HealthTold::Nothing;
                _CreateFolder(*command.root);
                break;
            case CommandKind::OpenFile:
                _OpenFile(command.config, *command.root, command.time);
                break;
            case CommandKind::WriteBlock:
                _WriteBlock(command);
                {
                    std::lock_guard<std::mutex> lock(_mutex);
                    --_queuedBlocks;
                }
                _GiveBack(std::move(command.block));
                break;
            case CommandKind::CloseFile:
                _CloseFile(true);
                if (_outage) {
                    _EndOutage(L"AudioLogger: Recording into '" + *command.root + L"' stopped");
                }
                break;
            }
        }
    }

private:
    // Under _mutex.
    void _Reserve(size_t capacity)
    {
        if (capacity <= _ring.size()) {
            return;
        }
        std::vector<Command> ring(capacity);
        for (size_t i = 0; i < _count; ++i) {
            ring[i] = std::move(_ring[(_head + i) % _ring.size()]);
        }
        _ring = std::move(ring);
        _head = 0;
    }

    void _GiveBack(std::vector<unsigned char>&& block)
    {
        std::lock_guard<std::mutex> lock(_mutex);
        if (block.size() == _blockSize && _pool.size() < _pool.capacity()) {
            std::fill(block.begin(), block.end(), 0);
            _pool.push_back(std::move(block));
        }
    }

    void _Report(const std::wstring& text) const
    {
        if (_report) {
            _report(text);
        } else if (const auto log = Environment()->DebugLog()) {
            log->LogRecord(std::wstring_view(text), 0);
        }
    }

    void _CreateFolder(const std::wstring& path)
    {
        if (audioLoggerFs->CreateDir(path.c_str())) {
            return;
        }
        const int error = audioLoggerFs->GetLastError();
        if (error != EEXIST) {
            _Report(L"AudioLogger: Cannot create folder '" + path + L"': " + ErrorText(error));
        }
    }

    // During an outage the failure was reported when it began; the retries would repeat it every second.
    // The first failure of an outage is what its health tells.
    void _ReportFailure(const std::wstring& text)
    {
        if (!_outage) {
            if (_failure.empty()) {
                _failure = text;
            }
            _Report(text);
        }
    }

    void _TellHealth(bool failing)
    {
        const HealthTold told = failing ? HealthTold::Failing : HealthTold::Writing;
        if (told == _healthTold) {
            return;
        }
        _healthTold = told;
        if (_health) {
            _health(failing, failing ? _failure : std::wstring());
        }
    }

    static bool _IsFolder(const std::wstring& path)
    {
        return fs::IsFileSystemPathIsDirectory(std::wstring_view(path));
    }

    // Makes one folder level; true when the path is a folder now. Another logger of the same folder may
    // create it between the look and the creation; a file in its place is no folder.
    bool _MakeFolder(const std::wstring& path)
    {
        if (audioLoggerFs->CreateDir(path.c_str())) {
            return true;
        }
        const int error = audioLoggerFs->GetLastError();
        if (error == EEXIST && _IsFolder(path)) {
            return true;
        }
        _ReportFailure(L"AudioLogger: Cannot create folder '" + path + L"': " + ErrorText(error));
        return false;
    }

    // The folder a new file goes into; empty when there is none. A folder that went away (removed while
    // recording) is made again: the logger's own folder and the day folder below it, never the folders
    // above, just as Start makes them.
    std::wstring _Folder(const ChainConfig& config, const std::wstring& root, const std::wstring& date)
    {
        const bool rootLayout = config.info.writeToRootFolder && !config.info.filePrefix.empty();
        const std::wstring folder = rootLayout ? root : fs::JoinPaths(root, date);
        if (_IsFolder(folder)) {
            return folder;
        }
        // None rather than the previous day's folder: a file there would expire a day early. The outage's
        // retries try again.
        if (!rootLayout && !_IsFolder(root) && !_MakeFolder(root)) {
            return std::wstring();
        }
        return _MakeFolder(folder) ? folder : std::wstring();
    }

    // Ends the current file and starts one named for start. When none can be made, an outage begins (or
    // goes on): the blocks that follow are lost until a retry succeeds. An outage ends with the first
    // write into a new file, so that a disk with room for a header only does not end it.
    void _OpenFile(const std::shared_ptr<ChainConfig>& config, const std::wstring& root,
                   const DateTime::UnpackedValue& start)
    {
        // The encoder's stream goes on into the new file, except after an MP3 file of less than two
        // frames (a start just before a period's end): alone it would not read, so it gets the encoder's
        // tail and the new file begins a new stream.
        _CloseFile(_config && _config->kind == Kind::Mp3 && _bytes < 2 * _config->mp3FrameBytes);
        const std::wstring failure = _MakeFile(config, root, start);
        if (!failure.empty()) {
            _ReportFailure(failure);
            _BeginOutage(*config, start);
        }
    }

    // Empty when the file was made; otherwise what went wrong.
    std::wstring _MakeFile(const std::shared_ptr<ChainConfig>& config, const std::wstring& root,
                           const DateTime::UnpackedValue& start)
    {
        wchar_t date[DateTime::UnpackedValue::kFormatBufferSize];
        wchar_t time[DateTime::UnpackedValue::kFormatBufferSize];
        start.FormatDate(date, L'-');
        wchar_t* timeEnd = start.FormatTime(time, L'-');
        timeEnd[-4] = 0;  // drop the milliseconds
        const std::wstring folder = _Folder(*config, root, date);
        if (folder.empty()) {
            return L"AudioLogger: No folder for the file of " + std::wstring(date) + L" " + time;
        }
        std::wstring base;
        if (config->info.writeToRootFolder && !config->info.filePrefix.empty()) {
            base = fs::JoinPaths(folder, config->info.filePrefix + L"_" + date + L"_" + time);
        } else {
            base = fs::JoinPaths(folder, std::wstring(time));
        }
        // A name that is taken (a restart within the second, a clock set back) gets a suffix: an
        // earlier recording is never cut.
        int error = 0;
        for (unsigned suffix = 0; suffix < kMaxNameSuffix; ++suffix) {
            std::wstring path = base;
            if (suffix > 0) {
                path += L"_" + std::to_wstring(suffix);
            }
            path += config->extension;
            error = _MakeDestination(*config, path);
            if (error == 0) {
                _path = std::move(path);
                _config = config;
                _RememberFile(start);
                return std::wstring();
            }
            if (error != EEXIST) {
                return L"AudioLogger: Cannot create file '" + path + L"': " + ErrorText(error);
            }
        }
        return L"AudioLogger: Cannot create file '" + base + config->extension + L"': " + ErrorText(error);
    }

    // 0 or the system error of the creation.
    int _MakeDestination(const ChainConfig& config, const std::wstring& path)
    {
        if (config.kind == Kind::Wav) {
            // A file made here that could not take its header (a full disk) is removed again; one that
            // was not made here is never touched.
            auto created = std::make_shared<bool>(false);
            RIFF::WaveFileOpener opener = [created](const char* name, uint32_t flags) {
                std::unique_ptr<fs::IFile> file(audioLoggerFs->OpenFile(name, flags, 0));
                errno = file ? 0 : audioLoggerFs->GetLastError();
                *created = file != nullptr;
                return file;
            };
            auto writer = std::make_unique<RIFF::WaveFileWriter2>(
                text::UTF16_UTF8(path),
                RIFF::CreateWaveFileWriter(RIFF::WaveFileCreation::Exclusive, opener));
            const PcmFormatInfo& pcm = GetPcmFormatInfo(config.loggerFormat.GetCodecType());
            if (!writer->SetAudioFormat(config.loggerFormat.GetSampleFrequency(),
                                        config.loggerFormat.GetNumberOfChannels(), pcm.bitsPerSample,
                                        pcm.isFloat)) {
                const int error = writer->GetLastError() != 0 ? writer->GetLastError() : EIO;
                writer.reset();
                if (*created) {
                    audioLoggerFs->DelFile(path.c_str());
                }
                return error;
            }
            _wav = writer.get();
            _destination = std::move(writer);
        } else {
            auto writer = std::make_unique<FileWriter>(path);
            if (!writer->IsOpen()) {
                return writer->GetLastError();
            }
            _file = writer.get();
            _destination = std::move(writer);
        }
        _bytes = 0;
        _failed = false;
        return 0;
    }

    bool _Append(const unsigned char* data, size_t length)
    {
        if (!_destination->Append(data, length)) {
            const int error = _wav ? _wav->GetLastError() : _file->GetLastError();
            _ReportFailure(L"AudioLogger: Cannot write file '" + _path + L"': " +
                           ErrorText(error != 0 ? error : EIO));
            _failed = true;
            return false;
        }
        _bytes += length;
        if (_outage) {
            _EndOutage(L"AudioLogger: Recording resumed in '" + _path + L"'");
        }
        _failure.clear();
        _TellHealth(false);
        return true;
    }

    // Milliseconds of the block clock; a time the day count cannot hold reads as 0.
    static uint64_t _Milliseconds(const DateTime::UnpackedValue& time)
    {
        try {
            return time.GetTotalMillisecondsAsInteger();
        } catch (const std::invalid_argument&) {
            return 0;
        }
    }

    void _BeginOutage(const ChainConfig& config, const DateTime::UnpackedValue& at)
    {
        if (!_outage) {
            _outage = true;
            _outageBytes = 0;
            _outageBytesPerSecond = BytesPerSecond(config);
            _TellHealth(true);
        }
        _retryAtMs = _Milliseconds(at) + 1000;
    }

    // Once a second of block time; at once when the clock was set back or cannot be read.
    static bool _Due(const DateTime::UnpackedValue& at, uint64_t dueMs)
    {
        const uint64_t now = _Milliseconds(at);
        return now == 0 || now >= dueMs || now + 2000 <= dueMs;
    }

    void _EndOutage(const std::wstring& what)
    {
        _Report(what + L"; " + AmountText(_outageBytes, _outageBytesPerSecond) +
                L" lost while no file could be written");
        _outage = false;
        _outageBytes = 0;
        _failure.clear();
        _TellHealth(false);
    }

    // Notes what the new file is, so that a check can tell when its name no longer leads to it.
    void _RememberFile(const DateTime::UnpackedValue& start)
    {
        _pathBytes = text::UTF16_UTF8(_path);
        struct stat made = {};
        _fileKnown = ::stat(_pathBytes.c_str(), &made) == 0;
        _fileDevice = made.st_dev;
        _fileInode = made.st_ino;
        _checkAtMs = _Milliseconds(start) + 1000;
        _uncheckedBytes = 0;
        _failure.clear();
    }

    // False once the file's name leads nowhere or to another file: its folder was removed or renamed, or
    // the file itself. Writes into it still succeed, but nobody will ever read them. A look that fails
    // otherwise (a folder that cannot be searched, an I/O error) proves nothing: writes tell then.
    bool _FileInPlace() const
    {
        struct stat now = {};
        if (!_fileKnown) {
            return true;
        }
        if (::stat(_pathBytes.c_str(), &now) != 0) {
            return errno != ENOENT && errno != ENOTDIR && errno != ESTALE;
        }
        return now.st_dev == _fileDevice && now.st_ino == _fileInode;
    }

    // The file went away under the recording: what went into it since it was last seen in place is lost,
    // and the recording goes on at once in a new file, its folder made again where it can be.
    void _FileGone(const Command& command)
    {
        _Report(L"AudioLogger: File '" + _path + L"' is no longer there; up to " +
                AmountText(_uncheckedBytes, BytesPerSecond(*command.config)) +
                L" went with it, the recording goes on in a new file");
        AddLostBytes(_uncheckedBytes);
        _uncheckedBytes = 0;
        _pathGone = true;
        _OpenFile(command.config, *command.root, command.time);
    }

    void _Lose(uint64_t bytes)
    {
        AddLostBytes(bytes);
        if (_outage) {
            _outageBytes += bytes;
        }
    }

    // A file the disk stopped taking ends with what it holds (a WAV header that matches its data); the
    // recording goes on in a new file as soon as one can be made, not only at the next period.
    void _EndFailedFile(const ChainConfig& config, const DateTime::UnpackedValue& at)
    {
        _failed = true;  // the encoder's tail would fail the same way
        _CloseFile(true);
        _BeginOutage(config, at);
    }

    void _WriteBlock(Command& command)
    {
        ChainConfig& config = *command.config;
        if (_outage && !_destination && _Due(command.time, _retryAtMs)) {
            // Named for the block that really starts it; the next period still starts on its boundary.
            _OpenFile(command.config, *command.root, command.time);
        }
        // Once a second of block time: is the file still where it was made?
        if (_destination && !_failed && _Due(command.time, _checkAtMs)) {
            _checkAtMs = _Milliseconds(command.time) + 1000;
            if (_FileInPlace()) {
                _uncheckedBytes = 0;
            } else {
                _FileGone(command);
            }
        }
        // A WAV file cannot grow past its 32-bit sizes: the recording goes on in a new file.
        if (_destination && !_failed && _wav &&
            _bytes + command.length > RIFF::IWaveFileWriter::maxDataBytes) {
            _OpenFile(command.config, *command.root, command.time);
        }
        if (!_destination || _failed || _config != command.config) {
            _Lose(command.length);
            return;
        }
        if (config.kind != Kind::Mp3) {
            if (_Append(command.block.data(), command.length)) {
                _uncheckedBytes += command.length;
            } else {
                _EndFailedFile(config, command.time);
                _Lose(command.length);
            }
            return;
        }
        const unsigned frames = static_cast<unsigned>(command.length / (4u * config.mp3Channels));
        uint32_t written = 0;
        const int result = config.encoder->Encode(reinterpret_cast<const float*>(command.block.data()),
                                                  frames, config.mp3Output.data(),
                                                  static_cast<unsigned>(config.mp3Output.size()), written);
        if (result != MPEG::EncodeOk) {
            _Report(L"AudioLogger: Cannot encode into '" + _path + L"': error " + std::to_wstring(result));
            _failed = true;
            AddLostBytes(command.length);
            return;
        }
        if (written > 0 && !_Append(config.mp3Output.data(), written)) {
            _EndFailedFile(config, command.time);
            _Lose(command.length);
            return;
        }
        _uncheckedBytes += command.length;
    }

    // At the end of a run (flush true) the encoder's tail goes into the file and the next run begins a
    // new stream. A file that holds no audio is removed: it would be unreadable, or a header alone.
    void _CloseFile(bool flush)
    {
        if (flush && _config && _config->kind == Kind::Mp3 && _config->encoder) {
            unsigned written = 0;
            if (_config->encoder->Flush(_config->mp3Output.data(),
                                        static_cast<unsigned>(_config->mp3Output.size()),
                                        written) == MPEG::EncodeOk &&
                written > 0 && _destination && !_failed) {
                _Append(_config->mp3Output.data(), written);
            }
            _config->encoder->InitStream();
        }
        // A file that went away is not looked for by its name again: another file may have it now.
        const bool empty = _destination && _bytes == 0 && !_pathGone;
        _destination.reset();
        if (empty) {
            audioLoggerFs->DelFile(_path.c_str());
        }
        _pathGone = false;
        _fileKnown = false;
        _wav = nullptr;
        _file = nullptr;
        _config.reset();
        _path.clear();
        _bytes = 0;
        _failed = false;
    }

    os::BackgroundWorker* const _worker;
    const std::function<void(const std::wstring&)> _report;
    const std::function<void(bool, const std::wstring&)> _health;
    std::atomic<uint64_t> _lostBytes{0};

    std::mutex _mutex;
    std::vector<Command> _ring;
    size_t _head = 0;
    size_t _count = 0;
    bool _drainQueued = false;
    std::vector<std::vector<unsigned char>> _pool;
    size_t _blockSize = 0;
    uint64_t _queuedBlocks = 0;
    uint64_t _maxBlocks = 2;

    // Used by the jobs only.
    std::unique_ptr<cmn::IFileDestination> _destination;
    RIFF::IWaveFileWriter2* _wav = nullptr;
    FileWriter* _file = nullptr;
    std::shared_ptr<ChainConfig> _config;
    std::wstring _path;
    uint64_t _bytes = 0;
    bool _failed = false;
    // The open file as it was made, and the next time to check that its name still leads to it.
    std::string _pathBytes;
    bool _fileKnown = false;
    bool _pathGone = false;
    dev_t _fileDevice = 0;
    ino_t _fileInode = 0;
    uint64_t _checkAtMs = 0;
    // Audio written since the file was last seen in place.
    uint64_t _uncheckedBytes = 0;
    // The first failure since the last write or new file: what the health tells when an outage begins.
    std::wstring _failure;
    enum class HealthTold
    {
        Nothing,
        Writing,
        Failing,
    } _healthTold = HealthTold::Nothing;
    // No file could be made or written; blocks are lost until a retry makes one.
    bool _outage = false;
    uint64_t _outageBytes = 0;
    uint64_t _outageBytesPerSecond = 0;
    uint64_t _retryAtMs = 0;
};

// The day number of a folder named YYYY-MM-DD (more may follow); false for any other name and for
// dates the day count does not cover.
bool DayOfFolderName(const std::wstring& name, uint32_t& day)
{
    if (name.size() < 10) {
        return false;
    }
    for (size_t i = 0; i < 10; ++i) {
        const bool digit = name[i] >= L'0' && name[i] <= L'9';
        if ((i == 4 || i == 7) ? name[i] != L'-' : !digit) {
            return false;
        }
    }
    DateTime::UnpackedValue date;
    if (!date.SetDateFromString(name, L'-') || date.year < 1970 || date.month < 1 || date.month > 12 ||
        date.day < 1 || date.day > 31) {
        return false;
    }
    day = date.GetDateAsInteger();
    return true;
}

void DeleteLogsBefore(const std::wstring& root, uint32_t threshold)
{
    Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper> folders(root, Dir::ListFolders);
    for (const std::wstring& folder : *folders.GetContainer()) {
        const size_t slash = folder.find_last_of(L'/');
        const std::wstring name = slash == std::wstring::npos ? folder : folder.substr(slash + 1);
        uint32_t day = 0;
        if (!DayOfFolderName(name, day) || day >= threshold) {
            continue;
        }
        Dir::List<Dir::AddAllNamesFilter, Dir::VectorContainerWrapper> files(folder, Dir::ListFiles);
        for (const std::wstring& file : *files.GetContainer()) {
            audioLoggerFs->DelFile(file.c_str());
        }
        audioLoggerFs->RemoveDir(folder.c_str());
    }
}

class AudioLogger final : public IAudioLogger
{
public:
    AudioLogger(std::shared_ptr<os::BackgroundWorker> worker, AudioLoggerSeams seams)
        : _worker(std::move(worker)), _seams(std::move(seams)),
          _chain(std::make_shared<AsyncTaskChain>(_worker.get(), _seams.report, _seams.health))
    {}

    // Queued jobs still run: they hold the chain, the settings and the folders they need.
    ~AudioLogger() override
    {
        Stop(false);
        AsyncTaskChain::Release(std::move(_chain));
    }

    ErrInfo Init(const AudioLoggerInfo& info) override
    {
        if (_started) {
            return Failure("Init", L"Cannot init: already started");
        }
        if (info.parentFolder.empty()) {
            return Failure("Init", L"Cannot init: parent folder is empty");
        }
        if (info.filePeriodMinutes == 0) {
            return Failure("Init", L"Cannot init: file period is 0 minutes");
        }
        _kind = Kind::None;
        auto config = std::make_shared<ChainConfig>();
        config->info = info;
        const AudioFormat& format = info.format;
        const AudioCodecType type = format.GetCodecType();
        uint64_t blockSize = 0;
        uint64_t milliseconds = info.accumulatorLength == 0 ? 100 : info.accumulatorLength;
        if (!IsValidAudioType(type)) {
            config->kind = Kind::Raw;
            blockSize = info.accumulatorLength;
            config->extension = info.fileExtension.empty() ? L".raw" : info.fileExtension;
        } else if (!format.IsValidAudioFormat() || format.GetSampleFrequency() == 0 ||
                   format.GetNumberOfChannels() == 0) {
            return Failure("Init", L"Cannot init: invalid file format");
        } else if (IsPcmAudioType(type)) {
            const PcmFormatInfo& pcm = GetPcmFormatInfo(type);
            if (pcm.isPlanar || pcm.isMsbFirst) {
                return Failure("Init", L"Cannot init: not possible PCM format for RIFF/WAVE");
            }
            config->kind = Kind::Wav;
            config->loggerFormat = format;
            config->loggerFormat.SetNumberOfChannels(std::min(format.GetNumberOfChannels(), 8u));
            config->extension = L".wav";
        } else if (type == AudioCodecType::MP3) {
            config->kind = Kind::Mp3;
            config->mp3Channels = format.GetNumberOfChannels() == 1 ? 1 : 2;
            config->loggerFormat =
                AudioFormat(AudioCodecType::PCM32Float, format.GetSampleFrequency(), config->mp3Channels);
            config->extension = L".mp3";
        } else {
            return Failure("Init", L"Cannot init: unimplemented file format");
        }
        if (config->kind != Kind::Raw) {
            blockSize =
                ByteSizeFromMilliseconds(config->loggerFormat, static_cast<unsigned long>(milliseconds));
            // Whole frames only: a cut frame would shift every later sample.
            const uint32_t frameSize = config->loggerFormat.GetPcmFrameSize();
            blockSize = frameSize == 0 ? 0 : blockSize - blockSize % frameSize;
        }
        if (blockSize == 0) {
            return Failure("Init", L"Cannot init: zero length buffer-accumulator");
        }
        _info = info;
        _root = std::make_shared<const std::wstring>(info.parentFolder);
        ClearPrevDateTime();
        if (config->kind == Kind::Mp3 && !_SetupEncoder(*config, static_cast<size_t>(blockSize))) {
            return Failure("Init", L"Cannot init: Writer/codec creation error");
        }
        _blockSize = static_cast<size_t>(blockSize);
        const uint64_t maxBlocks =
            _seams.maxQueuedMilliseconds / (config->kind == Kind::Raw ? kRawBlockMilliseconds : milliseconds);
        _chain->Prepare(_blockSize, maxBlocks);
        _accumulator = _chain->TakeBlock();
        _fill = 0;
        _config = std::move(config);
        _converted.reset();
        _kind = _config->kind;
        return ErrInfo();
    }

    const AudioLoggerInfo& GetInfo() const override { return _info; }

    ErrInfo Start() override
    {
        if (_started) {
            return ErrInfo();
        }
        if (_kind == Kind::None) {
            return Failure("Start", L"Cannot start: not initialized");
        }
        Command command;
        command.kind = CommandKind::CreateFolder;
        command.root = _root;
        _Post(std::move(command));
        _started = true;
        return ErrInfo();
    }

    ErrInfo Stop(bool waitForJobs) override
    {
        if (!_started) {
            return ErrInfo();
        }
        // The tail of the run belongs to the file it ends.
        if (_fill > 0) {
            _CompleteBlock();
        }
        _started = false;
        Command command;
        command.kind = CommandKind::CloseFile;
        command.root = _root;
        _Post(std::move(command));
        ClearPrevDateTime();
        if (waitForJobs) {
            _chain->WaitAllJobsCompleted();
        }
        return ErrInfo();
    }

    bool IsStarted() const override { return _started; }

    ErrInfo Log(AudioBufferPtr buffer) override
    {
        if (!buffer) {
            return Failure("Log", L"Cannot log: empty audiobuffer ptr");
        }
        if (_kind != Kind::Wav && _kind != Kind::Mp3) {
            return Failure(
                "Log",
                L"Cannot log: method with audiobuffer cannot be used for raw data or Init() wasn't invoked");
        }
        if (!buffer->IsPcmAudioBuffer() || !buffer->GetAudioFormatPtr()) {
            return Failure("Log", L"Cannot log: audiobuffer with invalid format");
        }
        if (*buffer->GetAudioFormatPtr() == _config->loggerFormat) {
            return _Accumulate(buffer->GetMemoryPtr(), buffer->GetDataSize());
        }
        const SampleCounter frames = buffer->GetNumPcmSamples();
        if (!_converted) {
            _converted = AudioBuffer::Allocate(_config->loggerFormat, std::max<SampleCounter>(frames, 1));
            if (!_converted) {
                return Failure("Log", L"Cannot log: audiobuffer with invalid format");
            }
        }
        _converted->SetPcmSampleSize(frames, false);
        if (frames > 0 && _converted->CopyAudio(*buffer, 0, 0, frames) != frames) {
            return Failure("Log", L"Cannot log: audiobuffer with invalid format");
        }
        return _Accumulate(_converted->GetMemoryPtr(), frames > 0 ? _converted->GetDataSize() : 0);
    }

    ErrInfo Log(const void* data, size_t length) override
    {
        if (_kind != Kind::Raw) {
            return Failure("Log", L"Cannot log: method must be used for raw data");
        }
        return _Accumulate(data, length);
    }

    void DeleteExpiredLogs() override
    {
        if (_info.keepDays == 0 || !_worker || !_worker->Started()) {
            return;
        }
        const DateTime::UnpackedValue now = _Now();
        uint32_t today = 0;
        try {
            today = now.GetDateAsInteger();
        } catch (const std::invalid_argument&) {
            return;
        }
        // A keep time beyond the start of the day count deletes nothing.
        if (_info.keepDays > today) {
            return;
        }
        const auto threshold = static_cast<uint32_t>(today - _info.keepDays);
        _worker->AddJob(_ExpiryWorkflow(), [root = _root, threshold] { DeleteLogsBefore(*root, threshold); });
    }

    uint64_t GetLostBytes() const override
    {
        return _chain->LostBytes() + _droppedBytes.load(std::memory_order_relaxed);
    }
    uint64_t GetDroppedBlocks() const override { return _droppedBlocks.load(std::memory_order_relaxed); }

private:
    uint64_t _ExpiryWorkflow() const { return reinterpret_cast<uintptr_t>(this); }

    DateTime::UnpackedValue _Now() const
    {
        if (_seams.clock) {
            return _seams.clock(_info.localTime);
        }
        DateTime::UnpackedValue now;
        if (_info.localTime) {
            now.SetCurrentLocalTime();
        } else {
            now.SetCurrentUtcTime();
        }
        return now;
    }

    void ClearPrevDateTime()
    {
        _fileStart = DateTime::UnpackedValue();
        _periodStart = 0;
    }

    static bool _SetupEncoder(ChainConfig& config, size_t blockSize)
    {
        const AudioFormat& format = config.info.format;
        MPEG::EncoderSettings settings;
        settings.SetDefaults(3);
        settings.SampleRate = static_cast<int32_t>(format.GetSampleFrequency());
        if (const auto& params = format.GetCodecSpecificParameters()) {
            if (auto* mp3 = static_cast<Mp3AudioCodecParameters*>(*params)) {
                settings.BitRate = static_cast<int32_t>(mp3->bitRate);
            }
        } else {
            settings.BitRate = 64;
        }
        settings.Quality = 5;
        settings.Mode = format.GetNumberOfChannels() == 1 ? 3 : 1;
        settings.Flags &= ~(MPEG::EncoderSettings::FlagInfoTag | MPEG::EncoderSettings::FlagId3Automatic);
        if (!settings.CheckSelectEncodingParameters()) {
            return false;
        }
        const auto outRate =
            size_t(settings.OutSampleRate != 0 ? settings.OutSampleRate : settings.SampleRate);
        const size_t frameSamples = outRate >= 32000 ? 1152 : 576;
        config.mp3FrameBytes = frameSamples / 8 * size_t(settings.BitRate) * 1000 / outRate + 1;
        config.encoder = MPEG::Encoder::Create(settings);
        if (!config.encoder) {
            return false;
        }
        // The library's worst case for one block, whatever its length.
        const size_t frames = blockSize / (4u * config.mp3Channels);
        config.mp3Output.resize(frames * 5 / 4 + 7200);
        return true;
    }

    ErrInfo _Accumulate(const void* data, size_t length)
    {
        if (!_started) {
            return Failure("implWriteLog", L"Cannot log: logger is not started");
        }
        if (length == 0) {
            return Failure("implWriteLog", L"Cannot log: data size is 0");
        }
        if (!data) {
            return Failure("implWriteLog", L"Cannot log: data pointer is null");
        }
        const auto* bytes = static_cast<const unsigned char*>(data);
        while (length > 0) {
            const size_t n = std::min(_blockSize - _fill, length);
            std::memcpy(_accumulator.data() + _fill, bytes, n);
            _fill += n;
            bytes += n;
            length -= n;
            if (_fill >= _blockSize) {
                _CompleteBlock();
            }
        }
        return ErrInfo();
    }

    bool _Post(Command&& command)
    {
        if (_chain->Post(std::move(command))) {
            _refusalReported = false;
            return true;
        }
        if (!_refusalReported && (!_worker || !_worker->Started())) {
            _refusalReported = true;
            const std::wstring text = L"AudioLogger: The background worker takes no jobs; audio of '" +
                                      _info.parentFolder + L"' is lost";
            if (_seams.report) {
                _seams.report(text);
            } else if (const auto log = Environment()->DebugLog()) {
                log->LogRecord(std::wstring_view(text), 0);
            }
        }
        return false;
    }

    void _CompleteBlock()
    {
        const DateTime::UnpackedValue now = _Now();
        const uint64_t minute = uint64_t(now.hour) * 60 + now.minute;
        const uint64_t periodStart = _info.filePeriodMinutes * (minute / _info.filePeriodMinutes);
        bool newDay = false;
        bool newFile = false;
        if (now.year > _fileStart.year || now.month > _fileStart.month || now.day > _fileStart.day) {
            newDay = true;
            newFile = true;
        } else if (_periodStart < periodStart) {
            newFile = true;
        }
        if (newFile) {
            _periodStart = periodStart;
            _fileStart = now;
            Command open;
            open.kind = CommandKind::OpenFile;
            open.config = _config;
            open.root = _root;
            open.time = now;
            _Post(std::move(open));
        }
        Command write;
        write.kind = CommandKind::WriteBlock;
        write.config = _config;
        write.root = _root;
        write.time = now;
        write.length = _fill;
        write.block = std::move(_accumulator);
        if (_Post(std::move(write))) {
            _accumulator = _chain->TakeBlock();
        } else {
            // Refused: the block came back to the pool or stayed in the command; recording goes on.
            _droppedBlocks.fetch_add(1, std::memory_order_relaxed);
            _droppedBytes.fetch_add(_fill, std::memory_order_relaxed);
            _accumulator = write.block.size() == _blockSize ? std::move(write.block) : _chain->TakeBlock();
        }
        _fill = 0;
        if (newDay) {
            DeleteExpiredLogs();
        }
    }

    const std::shared_ptr<os::BackgroundWorker> _worker;
    const AudioLoggerSeams _seams;
    Kind _kind = Kind::None;
    AudioLoggerInfo _info;
    std::shared_ptr<ChainConfig> _config;
    size_t _blockSize = 0;
    AudioBufferPtr _converted;
    std::shared_ptr<const std::wstring> _root;
    DateTime::UnpackedValue _fileStart;
    uint64_t _periodStart = 0;
    std::vector<unsigned char> _accumulator;
    size_t _fill = 0;
    std::shared_ptr<AsyncTaskChain> _chain;
    bool _started = false;
    bool _refusalReported = false;
    std::atomic<uint64_t> _droppedBlocks{0};
    std::atomic<uint64_t> _droppedBytes{0};
};

}  // namespace

std::unique_ptr<IAudioLogger> CreateAudioLogger(std::shared_ptr<os::BackgroundWorker> worker)
{
    return CreateAudioLogger(std::move(worker), AudioLoggerSeams());
}

std::unique_ptr<IAudioLogger> CreateAudioLogger(std::shared_ptr<os::BackgroundWorker> worker,
                                                AudioLoggerSeams seams)
{
    return std::make_unique<AudioLogger>(std::move(worker), std::move(seams));
}

}  // namespace media
