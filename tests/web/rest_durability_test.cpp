// tests/web/rest_durability_test.cpp
// A change over REST is answered once its files are on disk; a write that fails is answered as a failure,
// and an id whose files cannot be written is refused before anything changes.
#include "common/sys_error.h"
#include "common/text_convert.h"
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
#include <future>
#include <memory>
#include <string>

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

TEST_F(RestDurability, AFailedWriteIsAnsweredAsOneAndItsValueLandsOnceTheDiskTakesIt)
{
    ASSERT_EQ(Post(Meter("d1")).statusLine, "HTTP/1.1 200 OK");
    const struct
    {
        int code;
        int status;
        const char* line;
    } cases[] = {
        {ENOSPC, 507, "HTTP/1.1 507 Insufficient Storage"},
        {EIO, 500, "HTTP/1.1 500 Internal Server Error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.status);
        const std::string id = "new" + std::to_string(c.status);
        const std::string nested = "v" + std::to_string(c.status);
        std::string detail = text::UTF16_UTF8(os::SystemErrCodeTextW(c.code));
        for (size_t at = detail.find('/'); at != std::string::npos; at = detail.find('/', at + 2)) {
            detail.insert(at, 1, '\\');  // as the JSON writer escapes it
        }
        io->SetFailCode(c.code);
        io->SetFailing(true);
        const Response created = Post(Meter(id));
        EXPECT_EQ(created.statusLine, c.line);
        EXPECT_EQ(created.body, ErrorBody(c.status, "Cannot create driver", detail));
        const Response changed = Put("d1", Meter("d1", nested));
        EXPECT_EQ(changed.statusLine, c.line);
        EXPECT_EQ(changed.body, ErrorBody(c.status, "Cannot change driver", detail));
        EXPECT_EQ(File(id), "(none)");

        io->SetFailing(false);
        ASSERT_TRUE(rig.brain->SyncStorage());
        EXPECT_NE(File(id).find('"' + id + '"'), std::string::npos) << File(id);
        EXPECT_NE(File("d1").find('"' + nested + '"'), std::string::npos) << File("d1");
    }
}

TEST_F(RestDurability, ADiskThatDoesNotAnswerIsA503NotA200)
{
    quillon::RestService impatient(*rig.brain, std::chrono::milliseconds(100));
    quillon::RestRouter impatientRouter(impatient, false);
    io->CloseGate();
    Exchange exchange(HttpMethod::Post, "/api/driver", Meter("late"));
    impatientRouter(exchange.request);
    io->OpenGate();
    const Response r = exchange.Reply();
    EXPECT_EQ(r.statusLine, "HTTP/1.1 503 Service Unavailable");
    EXPECT_EQ(r.body, ErrorBody(503, "Cannot create driver", "The change was not written to disk in time"));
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
