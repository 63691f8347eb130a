// Power loss at every point of a few small transactions. A recording layer under the filer notes every
// write, creation, deletion and flush in the order they happen; each prefix that ends at a flush is then
// turned into every folder a disk may hold after losing power there: a write not yet flushed may be
// missing, complete or torn, a name not yet flushed may be there or not, each file apart from the others.
// Every such folder is read back by a fresh read and must give the acknowledged values.
#include "filer_test_support.h"

#include <fcntl.h>
#include <random>
#include <unistd.h>

using namespace filer_test;

namespace {

struct Op
{
    enum Kind
    {
        Create,
        Write,
        Delete,
        SyncFile,
        SyncFolder,
        Acknowledged,
    } kind;
    std::string path;  // relative to the storage folder; a folder is "" or "copy"
    std::string data;
};

// Passes every operation on to real files, unflushed, and notes it.
class RecordingFileIo : public Storage::IStorageFileIo
{
public:
    explicit RecordingFileIo(std::string root) : _root(std::move(root)) {}

    ErrInfo ApplyChanges(std::vector<Change>& changes, std::size_t& failed) override
    {
        ErrInfo result = _real->ApplyChanges(changes, failed);
        const std::size_t done = result.IsOk() ? changes.size() : failed;
        std::lock_guard lock(_mutex);
        if (!_on) {
            return result;
        }
        // Nothing of the call is durable before it returns, whatever order the writes took inside.
        for (std::size_t i = 0; i < done; ++i) {
            const std::string path = Relative(changes[i].path);
            if (!changes[i].data) {
                _ops.push_back({Op::Delete, path, {}});
                continue;
            }
            if (changes[i].created) {
                _ops.push_back({Op::Create, path, {}});
            }
            _ops.push_back({Op::Write, path, *changes[i].data});
        }
        for (std::size_t i = 0; i < done; ++i) {
            if (changes[i].data) {
                _ops.push_back({Op::SyncFile, Relative(changes[i].path), {}});
            }
        }
        return result;
    }
    ErrInfo SyncFolder(const std::wstring& folder) override
    {
        Note({Op::SyncFolder, Relative(folder), {}});
        return _real->SyncFolder(folder);
    }
    ErrInfo SyncFileSystem(const std::wstring& folder) override { return _real->SyncFileSystem(folder); }

    void Note(Op op)
    {
        std::lock_guard lock(_mutex);
        if (_on) {
            _ops.push_back(std::move(op));
        }
    }
    void Start()
    {
        std::lock_guard lock(_mutex);
        _on = true;
    }
    std::vector<Op> Ops()
    {
        std::lock_guard lock(_mutex);
        return _ops;
    }

private:
    std::string Relative(const std::wstring& path) const
    {
        std::string text = text::UTF16_UTF8(path);
        while (!text.empty() && text.back() == '/') {
            text.pop_back();
        }
        if (text.rfind(_root, 0) != 0) {
            ADD_FAILURE() << "outside the storage folder: " << text;
            return text;
        }
        text.erase(0, _root.size());
        if (!text.empty() && text.front() == '/') {
            text.erase(0, 1);
        }
        return text;
    }

    const std::string _root;
    std::shared_ptr<Storage::IStorageFileIo> _real = Storage::CreateDurableFileIo(false);
    std::mutex _mutex;
    bool _on = false;
    std::vector<Op> _ops;
};

// One file of the simulated disk: its name (in the folder, and durable) and its content (cached and
// durable).
struct SimFile
{
    bool entry = false;
    bool durableEntry = false;
    std::string data;
    std::string durableData;
    bool dataDirty = false;
};
using SimDisk = std::map<std::string, SimFile>;

std::string FolderOf(const std::string& path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

void Apply(SimDisk& disk, const Op& op)
{
    switch (op.kind) {
    case Op::Create: {
        SimFile& file = disk[op.path];
        file.entry = true;
        file.data.clear();
        // A new file's blocks hold nothing until its data is flushed.
        file.durableData.clear();
        file.dataDirty = true;
        break;
    }
    case Op::Write:
        disk[op.path].data = op.data;
        disk[op.path].dataDirty = true;
        break;
    case Op::Delete:
        disk[op.path].entry = false;
        break;
    case Op::SyncFile:
        disk[op.path].durableData = disk[op.path].data;
        disk[op.path].dataDirty = false;
        break;
    case Op::SyncFolder:
        for (auto& [path, file] : disk) {
            if (FolderOf(path) == op.path) {
                file.durableEntry = file.entry;
            }
        }
        break;
    case Op::Acknowledged:
        break;
    }
}

// What a lost write may leave of a file going from old to new: either whole, or torn at a block
// boundary (blocks of 16 bytes, smaller than any real disk's, to tear even short files), with the old or
// the new length, or the new length full of zeros.
std::vector<std::string> Tears(const std::string& old, const std::string& fresh)
{
    constexpr std::size_t kBlock = 16;
    std::set<std::string> out{old, fresh, std::string(fresh.size(), '\0')};
    auto mix = [&](std::size_t cut, std::size_t length, bool freshFirst) {
        std::string text(length, '\0');
        for (std::size_t i = 0; i < length; ++i) {
            const std::string& from = (i < cut) == freshFirst ? fresh : old;
            text[i] = i < from.size() ? from[i] : '\0';
        }
        return text;
    };
    const std::size_t longest = std::max(old.size(), fresh.size());
    for (std::size_t cut = 0; cut <= longest; cut += kBlock) {
        for (std::size_t length : {old.size(), fresh.size()}) {
            out.insert(mix(cut, length, true));
            out.insert(mix(cut, length, false));
        }
    }
    return {out.begin(), out.end()};
}

// The choices of one path after a power loss: absent (nullopt) or one content.
using Choices = std::vector<std::optional<std::string>>;

// The first choice is the durable state, the second the state of the page cache.
std::vector<std::pair<std::string, Choices>> CrashChoices(const SimDisk& disk)
{
    std::vector<std::pair<std::string, Choices>> out;
    for (const auto& [path, file] : disk) {
        Choices choices;
        auto add = [&](std::optional<std::string> choice) {
            if (std::find(choices.begin(), choices.end(), choice) == choices.end()) {
                choices.push_back(std::move(choice));
            }
        };
        auto content = [](bool present, const std::string& data) {
            return present ? std::optional<std::string>(data) : std::nullopt;
        };
        add(content(file.durableEntry, file.durableData));
        add(content(file.entry, file.dataDirty ? file.data : file.durableData));
        for (bool present : {file.durableEntry, file.entry}) {
            if (present && file.dataDirty) {
                for (auto& text : Tears(file.durableData, file.data)) {
                    add(std::move(text));
                }
            }
        }
        out.emplace_back(path, std::move(choices));
    }
    return out;
}

using Values = std::map<std::wstring, std::string>;  // key -> stored form

std::string Stored(const std::wstring& key, long n)
{
    return Make(n)->Serialize(&key);
}

// A transaction: keys set to numbers, or deleted (-1).
using Transaction = std::vector<std::pair<std::wstring, long>>;

Values After(Values values, const Transaction& transaction)
{
    for (const auto& [key, n] : transaction) {
        if (n < 0) {
            values.erase(key);
        } else {
            values[key] = Stored(key, n);
        }
    }
    return values;
}

void WriteWhole(const stdfs::path& path, const std::string& data)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    ::close(fd);
}

// Reads folders into a fresh storage, over and over.
class Reader
{
public:
    Reader()
    {
        stdfs::create_directories(_temp / "storage" / "copy");
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = Storage::CreateDurableFileIo(false);
        _filer = Storage::CreateKeyStorageFiler(seams);
        _index = _filer->AddKeyStorage(_storage, _temp.Wide("storage").c_str(), _temp.Wide("backup").c_str(),
                                       _temp.Wide("edit").c_str(), _storage);
    }
    ~Reader() { _filer->RemoveKeyStorage(_index); }
    Reader(const Reader&) = delete;
    Reader& operator=(const Reader&) = delete;

    // Puts the files in place and reads them; what was read goes to values. Checks what every read must
    // leave: no file set aside, and main files and copies alike with the marker off.
    void Read(const std::map<std::string, std::string>& files, Values& values, std::string& problem)
    {
        const stdfs::path root = _temp / "storage";
        for (const auto& folder : {root, root / "copy"}) {
            for (const auto& entry : stdfs::directory_iterator(folder)) {
                if (entry.is_regular_file()) {
                    stdfs::remove(entry.path());
                }
            }
        }
        for (const auto& [path, data] : files) {
            WriteWhole(root / path, data);
        }
        if (!_filer->ClearAndReadKeyStorage(_index)) {
            problem = "the read failed";
        }
        values.clear();
        _storage->ForEach(
            [&](const std::wstring& key, const std::shared_ptr<const Storage::ValueBase>& value) {
                values[key] = value->Serialize(&key);
                return true;
            });
        const auto mains = FileNames(root);
        auto copies = FileNames(root / "copy");
        for (const auto& names : {mains, copies}) {
            for (const auto& name : names) {
                if (name.size() > 4 && name.substr(name.size() - 4) == ".err") {
                    problem += " error file " + name;
                }
            }
        }
        if (ReadFile(root / "copy" / "_transaction.state") != kMarkerOff) {
            problem += " marker not off";
        }
        copies.erase("_transaction.state");
        if (mains != copies) {
            problem += " main files and copies differ in names";
        }
        for (const auto& name : mains) {
            if (ReadFile(root / name) != ReadFile(root / "copy" / name)) {
                problem += " copy of " + name + " differs";
            }
        }
    }

private:
    TempFolder _temp;
    std::shared_ptr<Storage::IKeyStorage> _storage = Storage::CreateKeyStorage();
    std::shared_ptr<Storage::IKeyStorageFiler> _filer;
    int64_t _index = -1;
};

std::string Describe(const Values& values)
{
    std::string out;
    for (const auto& [key, stored] : values) {
        out += stored + " ";
    }
    return out.empty() ? "(nothing)" : out;
}

struct Figures
{
    std::size_t points = 0;
    std::size_t folders = 0;
    std::size_t sampledPoints = 0;
};

// Runs the transactions one after the other, each acknowledged before the next, over a folder holding
// the initial values; then checks every power loss.
Figures CheckEveryCrash(const Transaction& initial, const std::vector<Transaction>& transactions)
{
    constexpr std::size_t kExhaustive = 3000;  // more folders than this at one point: a seeded sample
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // A sanitized read costs ten times as much: a smaller sample keeps the test short.
    constexpr std::size_t kSample = 60;
#else
    constexpr std::size_t kSample = 150;
#endif
    Figures figures;
    TempFolder temp;
    stdfs::create_directories(temp / "storage" / "backup");
    const std::string root = (temp / "storage").string();
    // Registers the storage over the folder and reads it, as a start does.
    auto readFolder = [&](Storage::IKeyStorageFiler& filer,
                          const std::shared_ptr<Storage::IKeyStorage>& storage) {
        const int64_t index =
            filer.AddKeyStorage(storage, temp.Wide("storage").c_str(), temp.Wide("storage/backup").c_str(),
                                temp.Wide("edit").c_str(), storage);
        EXPECT_TRUE(filer.ClearAndReadKeyStorage(index));
        return index;
    };
    Values expected;
    {
        // The initial folder, written and read back as a start would.
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = Storage::CreateDurableFileIo(false);
        auto storage = Storage::CreateKeyStorage();
        auto filer = Storage::CreateKeyStorageFiler(seams);
        const int64_t index = readFolder(*filer, storage);
        std::vector<Storage::SetValuesArgItem> items;
        for (const auto& [key, n] : initial) {
            items.push_back({key, Make(n)});
        }
        storage->SetValues(std::move(items), nullptr);
        EXPECT_TRUE(filer->WaitSync());
        filer->RemoveKeyStorage(index);
        expected = After(expected, initial);
    }
    // Everything there is durable.
    SimDisk start;
    for (const std::string folder : {"", "copy"}) {
        for (const auto& name : FileNames(temp / "storage" / folder)) {
            const std::string path = folder.empty() ? name : folder + "/" + name;
            SimFile& file = start[path];
            file.entry = file.durableEntry = true;
            file.data = file.durableData = ReadFile(temp / "storage" / path);
        }
    }

    auto io = std::make_shared<RecordingFileIo>(root);
    std::vector<Values> states{expected};
    {
        Storage::KeyStorageFilerSeams seams;
        seams.fileIo = io;
        seams.acknowledged = [io] { io->Note({Op::Acknowledged, {}, {}}); };
        auto storage = Storage::CreateKeyStorage();
        auto filer = Storage::CreateKeyStorageFiler(seams);
        const int64_t index = readFolder(*filer, storage);
        io->Start();
        for (const auto& transaction : transactions) {
            std::vector<Storage::SetValuesArgItem> items;
            for (const auto& [key, n] : transaction) {
                items.push_back({key, n < 0 ? nullptr : Make(n)});
            }
            storage->SetValues(std::move(items), nullptr);
            EXPECT_TRUE(filer->WaitSync());
            states.push_back(After(states.back(), transaction));
        }
        filer->RemoveKeyStorage(index);
    }
    const std::vector<Op> ops = io->Ops();
    EXPECT_EQ(std::count_if(ops.begin(), ops.end(), [](const Op& op) { return op.kind == Op::Acknowledged; }),
              static_cast<std::ptrdiff_t>(transactions.size()));

    Reader reader;
    std::mt19937 random(87);
    SimDisk disk = start;
    std::size_t acknowledged = 0;
    for (std::size_t at = 0; at <= ops.size(); ++at) {
        // A flush only narrows what a power loss may leave, so the folders possible before the first flush
        // of a run hold those possible between its flushes: checking there covers the whole run.
        auto isSync = [&](std::size_t i) {
            return ops[i].kind == Op::SyncFile || ops[i].kind == Op::SyncFolder;
        };
        auto isChange = [&](std::size_t i) { return !isSync(i) && ops[i].kind != Op::Acknowledged; };
        const bool syncPoint = at == ops.size() || (isSync(at) && at > 0 && isChange(at - 1));
        if (syncPoint) {
            ++figures.points;
            const auto choices = CrashChoices(disk);
            std::size_t combinations = 1;
            for (const auto& [path, options] : choices) {
                combinations = std::min(combinations * options.size(), kExhaustive + 1);
            }
            const bool sample = combinations > kExhaustive;
            figures.sampledPoints += sample;
            const std::size_t count = sample ? kSample : combinations;
            for (std::size_t n = 0; n < count; ++n) {
                std::map<std::string, std::string> files;
                std::size_t rest = n;
                for (const auto& [path, options] : choices) {
                    // A sample mostly mixes whole old and new files, with a torn one here and there.
                    const unsigned roll = random() % 10;
                    const std::size_t pick = !sample    ? rest % options.size()
                                             : roll < 4 ? 0
                                             : roll < 8 ? std::min<std::size_t>(1, options.size() - 1)
                                                        : random() % options.size();
                    rest /= options.size();
                    if (options[pick]) {
                        files[path] = *options[pick];
                    }
                }
                Values read;
                std::string problem;
                reader.Read(files, read, problem);
                ++figures.folders;
                const bool old = read == states[acknowledged];
                const bool fresh = acknowledged + 1 < states.size() && read == states[acknowledged + 1];
                if (!problem.empty() || !(old || fresh)) {
                    std::string folder;
                    for (const auto& [path, data] : files) {
                        folder += "\n  " + path + ": " + data;
                    }
                    ADD_FAILURE() << "power lost before operation " << at << " of " << ops.size()
                                  << ", after " << acknowledged << " acknowledged:" << problem
                                  << "\n read: " << Describe(read)
                                  << "\n acknowledged: " << Describe(states[acknowledged])
                                  << "\n folder:" << folder;
                    return figures;
                }
            }
        }
        if (at < ops.size()) {
            Apply(disk, ops[at]);
            acknowledged += ops[at].kind == Op::Acknowledged;
        }
    }
    ::testing::Test::RecordProperty("crash_points", std::to_string(figures.points));
    ::testing::Test::RecordProperty("sampled_points", std::to_string(figures.sampledPoints));
    ::testing::Test::RecordProperty("folders_read", std::to_string(figures.folders));
    return figures;
}

std::wstring Key(int i)
{
    return L"k" + std::to_wstring(i);
}

}  // namespace

TEST(KeyStorageFilerCrashOrder, OneKeyNewThenOverwritten)
{
    const auto figures = CheckEveryCrash({}, {{{L"a", 1}}, {{L"a", 22}}, {{L"a", 3}}});
    EXPECT_GT(figures.folders, figures.points);
}

TEST(KeyStorageFilerCrashOrder, TwoKeysNewOverwrittenAndDeleted)
{
    const auto figures = CheckEveryCrash(
        {{L"a", 1}, {L"b", 1}}, {{{L"a", 22}, {L"c", 1}}, {{L"a", 3}, {L"b", -1}}, {{L"c", -1}, {L"b", 4}}});
    EXPECT_GT(figures.folders, figures.points);
}

TEST(KeyStorageFilerCrashOrder, TenKeysHalfNewThenAllShorter)
{
    Transaction initial;
    Transaction grow;
    Transaction shrink;
    for (int i = 0; i < 10; ++i) {
        if (i < 5) {
            initial.push_back({Key(i), 1});
        }
        grow.push_back({Key(i), 1000 + i});
        shrink.push_back({Key(i), i});
    }
    const auto figures = CheckEveryCrash(initial, {grow, shrink});
    EXPECT_GT(figures.sampledPoints, 0u);
}
