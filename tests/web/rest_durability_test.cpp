// tests/web/rest_durability_test.cpp
// A change over REST is answered once its files are on disk; a write that fails is answered as a failure
// and undone before the answer, and an id whose files cannot be written is refused before anything
// changes.
#include "common/sys_error.h"
#include "common/text/text_convert.h"
#include "config/app_config.h"
#include "config/driver_config.h"
#include "core/core_test_support.h"
#include "storage/filer_test_support.h"
#include "web/rest_router.h"
#include "web/rest_service.h"
#include "web/web_test_support.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace {

using Web::Restinio::HttpMethod;
using web_test::Exchange;
using web_test::Response;

using web_test::Meter;

using web_test::ErrorBody;

class RestDurability : public ::testing::Test
{
protected:
    void SetUp() override { rig.InitAndStart(); }

    Response Call(HttpMethod method, const std::string& target, const std::string& body)
    {
        Exchange exchange(method, target, body);
        router(exchange.request);
        return exchange.Reply();
    }
    Response Post(const std::string& body) { return Call(HttpMethod::Post, "/api/driver", body); }
    Response Put(const std::string& id, const std::string& body)
    {
        return Call(HttpMethod::Put, "/api/driver/" + id, body);
    }
    std::string File(const std::string& id) const
    {
        const auto path = rig.Storage("DriverConfig-" + id + ".json");
        return filer_test::stdfs::exists(path) ? filer_test::ReadFile(path) : std::string("(none)");
    }
    bool Stored(const std::wstring& key)
    {
        bool found = false;
        rig.brain->DoVoidFuncSync(
            [&] { found = rig.brain->GetKeyStorage()->GetAnyTypeValue(key) != nullptr; });
        return found;
    }
    // The stored form of the key's value; "(none)" when there is none.
    std::string Held(const std::wstring& key)
    {
        std::string text = "(none)";
        rig.brain->DoVoidFuncSync([&] {
            if (const auto value = rig.brain->GetKeyStorage()->GetAnyTypeValue(key)) {
                text = value->Serialize(&key);
            }
        });
        return text;
    }

    // Records what the storage's subscribers (the engine among them) hear of driver configurations:
    // "+id" made, "-id" deleted, "~id" changed.
    void Listen()
    {
        rig.brain->DoVoidFuncSync([&] {
            listening = rig.brain->GetKeyStorage()->SubscribeValueChangedByType(
                quillon::DriverConfigTypeId, [&](const std::vector<Storage::NotifyStruct>& changes) {
                    std::lock_guard lock(heardLock);
                    for (const auto& change : changes) {
                        const char sign = !change.oldValue ? '+' : !change.newValue ? '-' : '~';
                        heard.push_back(sign + text::UTF16_UTF8(change.key));
                    }
                    heardSignal.notify_all();
                });
        });
    }
    std::vector<std::string> Heard()
    {
        std::lock_guard lock(heardLock);
        return std::exchange(heard, {});
    }
    bool WaitHeard(size_t count)
    {
        std::unique_lock lock(heardLock);
        return heardSignal.wait_for(lock, std::chrono::seconds(10), [&] { return heard.size() >= count; });
    }
    void TearDown() override
    {
        if (listening) {
            rig.brain->DoVoidFuncSync(
                [&] { rig.brain->GetKeyStorage()->UnsubscribeValueChanged(*listening); });
        }
    }

    std::optional<uint64_t> listening;
    std::mutex heardLock;
    std::condition_variable heardSignal;
    std::vector<std::string> heard;

    std::shared_ptr<filer_test::HookedFileIo> io = std::make_shared<filer_test::HookedFileIo>();
    core_test::BrainRig rig{
        [this](Core::BaseBrainInfo&, Core::BaseBrainSeams& seams) { seams.storageFileIo = io; }};
    quillon::RestService service{*rig.brain};
    quillon::RestRouter router{service, false};
};

TEST_F(RestDurability, AChangeIsAnsweredOnlyOnceItsFileIsOnDisk)
{
    ASSERT_EQ(Post(Meter("d1")).statusLine, "HTTP/1.1 200 OK");
    const struct
    {
        const char* what;
        std::function<Response()> call;
        std::string body;
    } cases[] = {
        {"POST", [&] { return Post(Meter("d2", "v1")); }, Meter("d2", "v1")},
        {"PUT", [&] { return Put("d1", Meter("d1", "v2")); }, Meter("d1", "v2")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        io->CloseGate();
        auto reply = std::async(std::launch::async, c.call);
        ASSERT_TRUE(io->WaitForSomeoneAtGate());
        EXPECT_EQ(reply.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
        // The disk holds the reply, not the brain.
        EXPECT_TRUE(rig.brain->DoVoidFuncSync([] {}));
        io->OpenGate();
        EXPECT_EQ(reply.get().statusLine, "HTTP/1.1 200 OK");
    }
    EXPECT_NE(File("d2").find(R"("NestedId":"v1")"), std::string::npos) << File("d2");
    EXPECT_NE(File("d1").find(R"("NestedId":"v2")"), std::string::npos) << File("d1");
}

TEST_F(RestDurability, AChangeTheDiskRefusesIsUndoneBeforeTheAnswerAndNeverWritten)
{
    ASSERT_EQ(Post(Meter("d1", "v0")).statusLine, "HTTP/1.1 200 OK");
    const std::string kept = Held(L"d1");
    Listen();
    const struct
    {
        int code;
        int status;
        const char* line;
        // What the subscribers hear: on a full disk the changes after the first are refused before they
        // are made; after another failure each is made and undone.
        std::vector<std::string> heard;
    } cases[] = {
        {ENOSPC, 507, "HTTP/1.1 507 Insufficient Storage", {"+new507", "-new507"}},
        {EIO, 500, "HTTP/1.1 500 Internal Server Error", {"+new500", "-new500", "~d1", "~d1", "-d1", "+d1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string id = "new" + std::to_string(c.status);
        std::string detail = text::UTF16_UTF8(os::SystemErrCodeTextW(c.code));
        for (size_t at = detail.find('/'); at != std::string::npos; at = detail.find('/', at + 2)) {
            detail.insert(at, 1, '\\');  // as the JSON writer escapes it
        }
        io->SetFailCode(c.code);
        io->SetFailing(true);
        const Response created = Post(Meter(id));
        EXPECT_EQ(created.statusLine, c.line);
        EXPECT_EQ(created.body, ErrorBody(c.status, "Cannot create driver", detail));
        EXPECT_FALSE(Stored(text::UTF8_UTF16(id)));
        EXPECT_EQ(Call(HttpMethod::Get, "/api/driver/" + id, "").statusLine, "HTTP/1.1 404 Not Found");
        const Response changed = Put("d1", Meter("d1", "v" + std::to_string(c.status)));
        EXPECT_EQ(changed.statusLine, c.line);
        EXPECT_EQ(changed.body, ErrorBody(c.status, "Cannot change driver", detail));
        EXPECT_EQ(Held(L"d1"), kept);
        ErrInfo deleted = service.deleteDriver(L"d1");
        deleted.Silent();
        EXPECT_EQ(deleted.GetErrorCode(), static_cast<uint32_t>(c.status));
        EXPECT_EQ(Held(L"d1"), kept);
        EXPECT_EQ(Heard(), c.heard);

        // Room again: the files hold what was answered, nothing of what was refused.
        io->SetFailing(false);
        ASSERT_TRUE(rig.brain->SyncStorage());
        EXPECT_EQ(File(id), "(none)");
        EXPECT_NE(File("d1").find(R"("NestedId":"v0")"), std::string::npos) << File("d1");
        // The same request again is carried out as any other.
        EXPECT_EQ(Post(Meter(id)).statusLine, "HTTP/1.1 200 OK");
        EXPECT_NE(File(id).find('"' + id + '"'), std::string::npos) << File(id);
        EXPECT_EQ(Heard(), std::vector<std::string>{"+" + id});
    }
}

TEST_F(RestDurability, ChangesOfOneDriverRefusedTogetherAllGoBack)
{
    ASSERT_EQ(Post(Meter("d1", "v0")).statusLine, "HTTP/1.1 200 OK");
    const std::string kept = Held(L"d1");
    Listen();
    // The worker is held in a batch; two changes of d1 wait behind it, the second made on the first.
    io->CloseGate();
    auto hold = std::async(std::launch::async, [&] { return Post(Meter("hold")); });
    ASSERT_TRUE(io->WaitForSomeoneAtGate());
    auto first = std::async(std::launch::async, [&] { return Put("d1", Meter("d1", "v1")); });
    ASSERT_TRUE(WaitHeard(2));
    auto second = std::async(std::launch::async, [&] { return Put("d1", Meter("d1", "v2")); });
    ASSERT_TRUE(WaitHeard(3));
    io->SetFailing(true);
    io->OpenGate();
    for (auto* reply : {&hold, &first, &second}) {
        EXPECT_EQ(reply->get().statusLine, "HTTP/1.1 507 Insufficient Storage");
    }
    // Whichever was undone first, d1 is back where it was before either.
    EXPECT_EQ(Held(L"d1"), kept);
    EXPECT_FALSE(Stored(L"hold"));
    io->SetFailing(false);
    ASSERT_TRUE(rig.brain->SyncStorage());
    EXPECT_NE(File("d1").find(R"("NestedId":"v0")"), std::string::npos) << File("d1");
    EXPECT_EQ(File("hold"), "(none)");
}

// The 503 says the change failed, and so it did: undone before the answer like a refused one, whatever
// the disk does later.
TEST_F(RestDurability, ADiskThatDoesNotAnswerIsA503AndTheChangeIsUndone)
{
    ASSERT_EQ(Post(Meter("d1", "v0")).statusLine, "HTTP/1.1 200 OK");
    const std::string kept = Held(L"d1");
    quillon::RestService impatient(*rig.brain, std::chrono::milliseconds(100));
    quillon::RestRouter impatientRouter(impatient, false);
    const std::string detail = "The change was not written to disk in time and was undone";
    const struct
    {
        HttpMethod method;
        std::string target;
        std::string body;
        std::string title;
    } cases[] = {
        {HttpMethod::Post, "/api/driver", Meter("late"), "Cannot create driver"},
        {HttpMethod::Put, "/api/driver/d1", Meter("d1", "v1"), "Cannot change driver"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.title);
        io->CloseGate();
        Exchange exchange(c.method, c.target, c.body);
        impatientRouter(exchange.request);
        const Response r = exchange.Reply();
        EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
        EXPECT_EQ(r.body, ErrorBody(503, c.title, detail));
        // Right after the answer, while the disk still holds on: the change is gone.
        EXPECT_FALSE(Stored(L"late"));
        EXPECT_EQ(Held(L"d1"), kept);
        io->OpenGate();
        ASSERT_TRUE(rig.brain->SyncStorage());
        EXPECT_EQ(File("late"), "(none)");
        EXPECT_NE(File("d1").find(R"("NestedId":"v0")"), std::string::npos) << File("d1");
    }
    // Once the disk answers, the same request is carried out.
    EXPECT_EQ(Post(Meter("late")).statusLine, "HTTP/1.1 200 OK");
    EXPECT_NE(File("late").find(R"("late")"), std::string::npos) << File("late");
}

TEST_F(RestDurability, IdsWhoseFilesCannotBeWrittenAreRefusedBeforeAnythingChanges)
{
    ASSERT_EQ(Post(Meter("x.qy")).statusLine, "HTTP/1.1 200 OK");
    const std::string invalid = ErrorBody(422, "Cannot create driver", "Invalid driver id");
    const struct
    {
        std::string id;
        std::string json;  // the id as the body writes it
        int status;
        std::string body;
    } cases[] = {
        // Each "%" takes two characters of the file name.
        {std::string(120, '%'), std::string(120, '%'), 422, invalid},
        {std::string(200, '%'), std::string(200, '%'), 422, invalid},
        // "State#" + id would be longer than a key may be.
        {std::string(200, 'x'), std::string(200, 'x'), 422, invalid},
        {std::string(195, 'x'), std::string(195, 'x'), 422, invalid},
        // Escaped, it names the file of "x.qy".
        {"x\"y", "x\\\"y", 409,
         ErrorBody(409, "Cannot create driver", "Driver id has the file name of another stored record")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id.substr(0, 8));
        const Response r = Post(Meter(c.json));
        EXPECT_EQ(r.statusLine.substr(0, 12), "HTTP/1.1 " + std::to_string(c.status));
        EXPECT_EQ(r.body, c.body);
        EXPECT_FALSE(Stored(text::UTF8_UTF16(c.id)));
    }
    EXPECT_EQ(Post(Meter(std::string(194, 'x'))).statusLine, "HTTP/1.1 200 OK");
}

}  // namespace
