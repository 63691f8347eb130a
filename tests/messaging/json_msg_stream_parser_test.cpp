/*
 * Feeds byte streams to the stream parser and checks the messages and errors it reports. A stream
 * is a row of JSON texts, each ended by a 0 byte and followed by as many raw bytes as its "att"
 * number announces. The helpers cut a stream into chunks, call the parser until a chunk is used up
 * and turn each report into an event that can be compared. The global operator new and delete are
 * replaced for the whole program, so that a test can zero a counter, make one parser call and read
 * the largest block requested.
 */
#include "common/json/json_value.h"
#include "common/text/text_convert.h"
#include "messaging/json_msg.h"
#include "messaging/json_msg_stream_parser.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <random>
#include <string>
#include <vector>

// Records the largest single allocation of the calling thread, to show that a peer's announced size is
// refused before anything is allocated for it. The replacement pair is malloc and free; once inlined,
// g++ takes that for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace {
// Per thread, so allocations made by other threads do not disturb a measurement. It only grows, so
// a test zeroes it right before the call it measures.
thread_local std::size_t g_largestAllocation = 0;
}

// The standard array form of new calls this one, so arrays are measured too.
void* operator new(std::size_t size)
{
    g_largestAllocation = std::max(g_largestAllocation, size);
    // malloc(0) may return null, which would look like a lack of memory here, so a size of 0 asks
    // for one byte.
    if (void* p = std::malloc(size ? size : 1))
        return p;
    throw std::bad_alloc();
}

// This form reports a failure by returning null and must not throw.
void* operator new(std::size_t size, const std::nothrow_t&) noexcept
{
    g_largestAllocation = std::max(g_largestAllocation, size);
    return std::malloc(size ? size : 1);
}

void operator delete(void* p) noexcept
{
    std::free(p);
}

// The sized form has to be replaced along with the plain one, since the blocks come from malloc
// and must go back through free.
void operator delete(void* p, std::size_t) noexcept
{
    std::free(p);
}

using Network::JsonMsg;
using Network::JsonMsgSizeLimits;
using Network::JsonMsgStreamParser;

namespace {

// Appends the 0 byte that ends a text on the wire; std::string counts it in its size, so it is
// sent like any other byte.
std::string Z(std::string text)
{
    return text + '\0';
}

// What one call reported: a message (its text and attachment) or an error.
struct Event
{
    std::string text;
    std::string attachment;
    std::string error;

    bool operator==(const Event&) const = default;
};

// Lets a failed comparison print readable events. Attachments can be long and binary, so just
// their size is shown.
std::ostream& operator<<(std::ostream& out, const Event& e)
{
    return out << "{text=" << e.text << " att=" << e.attachment.size() << " error=" << e.error << "}";
}

// Feeds the stream in the given chunk sizes (the last one repeated) and collects every report.
std::vector<Event> Feed(JsonMsgStreamParser& parser, const std::string& stream,
                        const std::vector<size_t>& chunks)
{
    std::vector<Event> events;
    size_t pos = 0;
    size_t chunkIndex = 0;
    while (pos < stream.size()) {
        // Stays on the last chunk size once the list is used up and cuts the final chunk to what
        // is left: {4} splits 10 bytes into 4, 4 and 2. The list must not be empty, as size() - 1
        // would wrap around.
        const size_t chunk = std::min(chunks[std::min(chunkIndex++, chunks.size() - 1)], stream.size() - pos);
        const char* data = stream.data() + pos;
        size_t left = chunk;
        while (left > 0) {
            ErrInfo err(__func__, __FILE__, __LINE__);
            const JSON::Value* value = nullptr;
            // A new, empty attachment for each call. When the bytes arrive over several calls, the
            // parser has to gather them itself and hand over the whole attachment at the end.
            JsonMsg::Attachment attachment;
            const size_t used = parser.ConsumeUtf8Stream(data, left, err, value, attachment);
            // The loop ends only when left reaches 0, so each call has to use at least one byte.
            EXPECT_GE(used, 1u);
            EXPECT_LE(used, left);
            if (!err.IsOk()) {
                err.Silent();
                EXPECT_EQ(value, nullptr);
                // A call with neither an error nor a value just needs more bytes and leaves no
                // event.
                events.push_back({"", "", text::UTF16_UTF8(err.GetErrorStr())});
            } else if (value != nullptr) {
                events.push_back({text::UTF16_UTF8(value->GetString()),
                                  std::string(attachment.begin(), attachment.end()), ""});
            }
            data += used;
            left -= used;
        }
        pos += chunk;
    }
    return events;
}

std::vector<Event> FeedAll(const std::string& stream, const std::vector<size_t>& chunks,
                           const JsonMsgSizeLimits& limits = {})
{
    // A new parser each time, so nothing carries over from one way of chunking to the next.
    JsonMsgStreamParser parser(nullptr, limits);
    return Feed(parser, stream, chunks);
}

}  // namespace

TEST(JsonMsgStreamParser, ChunkingNeverChangesWhatComesOut)
{
    // The length is given because the literal holds 0 bytes, at the first of which the string
    // would otherwise end.
    const std::string binary("\x00\xFF\x00\x01\x02", 5);
    // Both attachments with 0 bytes check that these count as data and do not end a text. The
    // letter é comes once as an escape and once as UTF-8 and must read the same.
    const std::string stream = Z("{\"msg\":\"ok\",\"msg_id\":1}") +                     //
                               Z("{\"att\":3,\"msg\":\"a\"}") + std::string(3, '\0') +  //
                               Z("{\"att\":5,\"x\":\"\\u00e9\xC3\xA9\"}") + binary +    //
                               Z("{\"att\":0}") +                                       //
                               Z("{bad") +                                              //
                               Z("[1,2]") +                                             //
                               Z("{\"att\":-1}") + "\x01" +                             //
                               Z("") +                                                  //
                               Z("{\"att\":2147483648}") +                              //
                               Z("{\"att\":2.5}") + Z("{\"att\":\"7\"}") +              //
                               Z("{\"att\":1,\"last\":true}") + "A";
    // A negative size is an error, whereas 2147483648, 2.5 and "7" are not taken as sizes at all:
    // those messages come out without an attachment and the next text follows at once.
    const std::vector<Event> expected = {
        {"{\"msg\":\"ok\",\"msg_id\":1}", "", ""},
        {"{\"att\":3,\"msg\":\"a\"}", std::string(3, '\0'), ""},
        {"{\"att\":5,\"x\":\"\xC3\xA9\xC3\xA9\"}", binary, ""},
        {"{\"att\":0}", "", ""},
        {"", "", "Parse error"},
        {"[1,2]", "", ""},
        {"", "", "Attachment size is less than 0"},
        // The byte after the refused text begins a new text, which the next 0 byte ends.
        {"", "", "Parse error"},
        {"{\"att\":2147483648}", "", ""},
        {"{\"att\":2.5}", "", ""},
        {"{\"att\":\"7\"}", "", ""},
        {"{\"att\":1,\"last\":true}", "A", ""},
    };
    EXPECT_EQ(FeedAll(stream, {stream.size()}), expected);
    EXPECT_EQ(FeedAll(stream, {1}), expected);
    // A fixed seed gives the same chunk sizes in each run, so a failing round can be repeated.
    std::mt19937 random(2024);
    for (int round = 0; round < 20; ++round) {
        std::vector<size_t> chunks;
        for (size_t total = 0; total < stream.size();) {
            chunks.push_back(1 + random() % 40);
            total += chunks.back();
        }
        EXPECT_EQ(FeedAll(stream, chunks), expected) << "round " << round;
    }
}

TEST(JsonMsgStreamParser, ReturnsAfterEachMessage)
{
    const std::string first = Z("{\"att\":2}") + "xy";
    const std::string second = Z("{\"msg\":\"b\"}");
    const std::string stream = first + second;
    JsonMsgStreamParser parser(nullptr);
    ErrInfo err(__func__, __FILE__, __LINE__);
    const JSON::Value* value = nullptr;
    // Starts with other bytes to show that an attachment replaces them instead of being added to
    // them.
    JsonMsg::Attachment attachment{'o', 'l', 'd'};

    EXPECT_EQ(parser.ConsumeUtf8Stream(stream.data(), 0, err, value, attachment), 0u);
    EXPECT_EQ(value, nullptr);

    // Both messages are offered, but the call stops behind the first: 9 characters of text, the 0
    // byte and 2 attachment bytes make 12.
    EXPECT_EQ(parser.ConsumeUtf8Stream(stream.data(), stream.size(), err, value, attachment), first.size());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(attachment, (JsonMsg::Attachment{'x', 'y'}));

    value = nullptr;
    EXPECT_EQ(parser.ConsumeUtf8Stream(stream.data() + first.size(), second.size(), err, value, attachment),
              second.size());
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(value->GetString(), L"{\"msg\":\"b\"}");
    // A message without attachment leaves the caller's bytes alone.
    EXPECT_EQ(attachment, (JsonMsg::Attachment{'x', 'y'}));
    EXPECT_TRUE(err.IsOk());
}

TEST(JsonMsgStreamParser, ResetInsideAnAttachmentStartsANewText)
{
    JsonMsgStreamParser parser(nullptr);
    // Only 7 of the 100 announced bytes arrive. Without the reset, the next text would be
    // swallowed as more of the attachment.
    const std::string start = Z("{\"att\":100}") + "partial";
    EXPECT_EQ(Feed(parser, start, {start.size()}), std::vector<Event>{});
    parser.Reset();
    const std::string next = Z("{\"msg\":\"ok\"}");
    EXPECT_EQ(Feed(parser, next, {next.size()}), (std::vector<Event>{{"{\"msg\":\"ok\"}", "", ""}}));
}

TEST(JsonMsgStreamParser, AnnouncedSizesAboveTheLimitsFailBeforeAnyAllocation)
{
    const JsonMsgSizeLimits limits{1000, 64 * 1024};

    // An attachment at the limit is accepted.
    const std::string atLimit = Z("{\"att\":65536}") + std::string(65536, 'a');
    const auto accepted = FeedAll(atLimit, {4096}, limits);
    ASSERT_EQ(accepted.size(), 1u);
    EXPECT_EQ(accepted[0].attachment.size(), 65536u);

    JsonMsgStreamParser parser(nullptr, limits);
    const std::string over = Z("{\"att\":2147483647}") + std::string(100, 'a') + Z("{\"msg\":\"after\"}");
    ErrInfo err(__func__, __FILE__, __LINE__);
    const JSON::Value* value = nullptr;
    JsonMsg::Attachment attachment;
    // Zeroed after the test's own strings are built, so that they do not count.
    g_largestAllocation = 0;
    const size_t used = parser.ConsumeUtf8Stream(over.data(), over.size(), err, value, attachment);
    EXPECT_LT(g_largestAllocation, 4096u);
    // Only the text and its 0 byte are used, 19 bytes in all; the attachment bytes behind it are
    // left unread.
    EXPECT_EQ(used, Z("{\"att\":2147483647}").size());
    ASSERT_FALSE(err.IsOk());
    err.Silent();
    EXPECT_EQ(err.GetErrorStr(), L"Attachment size 2147483647 is above the maximum 65536");

    // A text that never ends fails at the first byte past the limit.
    const std::string endless(1000000, ' ');
    ErrInfo textErr(__func__, __FILE__, __LINE__);
    JsonMsgStreamParser fresh(nullptr, limits);
    g_largestAllocation = 0;
    // 1000 bytes are allowed, so byte 1001 is the one that fails, and the rest of the million is
    // not looked at.
    EXPECT_EQ(fresh.ConsumeUtf8Stream(endless.data(), endless.size(), textErr, value, attachment), 1001u);
    EXPECT_LE(g_largestAllocation, 1001u);
    ASSERT_FALSE(textErr.IsOk());
    textErr.Silent();
    EXPECT_EQ(textErr.GetErrorStr(), L"Message text longer than 1000 bytes");

    // The same over several calls, and the parser is usable afterwards.
    const std::string longText = "{\"pad\":\"" + std::string(991, 'p') + "\"}";
    // The text is 8 + 991 + 2 = 1001 bytes, so its closing brace is the byte that fails, in the
    // eleventh chunk. The 0 byte left over then ends an empty text, which gives the parse error,
    // and the text after it is read normally.
    const std::vector<Event> events = FeedAll(Z(longText) + Z("{\"ok\":1}"), {100}, limits);
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[0].error, "Message text longer than 1000 bytes");
    EXPECT_EQ(events[1].error, "Parse error");
    EXPECT_EQ(events[2].text, "{\"ok\":1}");
}

TEST(JsonMsgStreamParser, TellsWhetherTheStreamCanBeReadOnAfterAnError)
{
    // After a bad text or a negative size the parser stands right behind a 0 byte, where the next
    // text begins. After a refused attachment or an endless text, unread bytes of the same message
    // may follow, so the place of the next text is lost.
    const struct
    {
        std::string stream;
        bool lost;
    } cases[] = {
        {Z("{\"msg\":"), false},
        {Z("{\"att\":-1}"), false},
        {Z("{\"att\":1001}"), true},
        {std::string(1001, ' '), true},
    };
    for (const auto& c : cases) {
        // Both limits are 1000, so the 1001 in the last two cases is the smallest size refused.
        JsonMsgStreamParser parser(nullptr, JsonMsgSizeLimits{1000, 1000});
        ErrInfo err(__func__, __FILE__, __LINE__);
        const JSON::Value* value = nullptr;
        JsonMsg::Attachment attachment;
        parser.ConsumeUtf8Stream(c.stream.data(), c.stream.size(), err, value, attachment);
        ASSERT_FALSE(err.IsOk()) << c.stream;
        err.Silent();
        EXPECT_EQ(parser.IsStreamLost(), c.lost) << c.stream;
    }
}
