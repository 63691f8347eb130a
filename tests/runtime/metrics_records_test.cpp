/*
 * Checks the passive records that metrics are collected into: how they are written to JSON, read
 * back, searched by labels and printed as text. Most round trips pass through real JSON text, so
 * number formatting is covered along with the member names. Reading fails in two ways that callers
 * must tell apart: SetFromJson returns false for some bad input and throws JSON::Exception for
 * some missing members. A failed read can leave a record partly changed, and several tests pin
 * down which parts.
 */
#include "common/json/json_value.h"
#include "runtime/metrics/client_metric.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/stat_data.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <cmath>
#include <sstream>
#include <string>

using metrics::ClientMetric;
using metrics::MetricFamily;

namespace {

// A text that does not parse is reported with its content, but the test goes on with whatever the
// value then holds.
JSON::Value Parse(const wchar_t* text)
{
    JSON::Value value;
    EXPECT_TRUE(JSON::Value::Parse(text, value)) << text;
    return value;
}

// Goes through the JSON text and a second parse instead of handing the object straight back, so
// digits lost in writing would show up. Record needs a default constructor, since the result
// starts as a new object.
template <typename Record> Record RoundTrip(const Record& record)
{
    JSON::Value object;
    record.GetToJson(object);
    JSON::Value reread;
    EXPECT_TRUE(JSON::Value::Parse(object.GetString(), reread));
    Record result;
    EXPECT_TRUE(result.SetFromJson(reread));
    return result;
}

template <typename Data> std::wstring Text(const Data& data)
{
    std::wostringstream out;
    data.ToStream(out);
    return out.str();
}

}  // namespace

TEST(MetricRecords, LargeCountsSurviveTheJsonForm)
{
    ClientMetric counter;
    // 5000000000 lies above 2^32, so a 32-bit step anywhere on the way would change it.
    counter.value = ClientMetric::Counter(5000000000);
    EXPECT_EQ(std::get<ClientMetric::Counter>(RoundTrip(counter).value).value, 5000000000);

    ClientMetric::Histogram histogram;
    // 3000000000 fits an unsigned 32-bit number but not a signed one, which catches a signed
    // conversion in the total or in the bucket count.
    histogram.count = 3000000000;
    histogram.sum = 1.5;
    histogram.buckets = {{3000000000, 2.0}};
    ClientMetric histogramMetric;
    histogramMetric.value = histogram;
    const ClientMetric read = RoundTrip(histogramMetric);
    const auto& readHistogram = std::get<ClientMetric::Histogram>(read.value);
    EXPECT_EQ(readHistogram.count, 3000000000u);
    ASSERT_EQ(readHistogram.buckets.size(), 1u);
    EXPECT_EQ(readHistogram.buckets[0].cumulativeCount, 3000000000u);
}

// The average, extremes and period are lost in reading, not in writing: the registry tests show
// them in the JSON text as Avg, Max, Min and Period.
TEST(MetricRecords, SummaryKeepsCountSumAndQuantilesOnly)
{
    ClientMetric::Summary summary;
    summary.count = 4000000000;
    summary.sum = 12.5;
    summary.average = 3;
    summary.maximum = 9;
    summary.minimum = 1;
    summary.periodUs = 12000000;
    summary.quantiles = {{0.5, 2.25}, {0.9, 8}};
    ClientMetric metric;
    metric.value = summary;

    const auto read = std::get<ClientMetric::Summary>(RoundTrip(metric).value);
    EXPECT_EQ(read.count, 4000000000u);
    EXPECT_EQ(read.sum, 12.5);
    ASSERT_EQ(read.quantiles.size(), 2u);
    EXPECT_EQ(read.quantiles[1].quantile, 0.9);
    EXPECT_EQ(read.quantiles[1].value, 8);
    EXPECT_EQ(read.periodUs, 0u);
    EXPECT_EQ(read.average, 0);
    EXPECT_EQ(read.maximum, 0);
    EXPECT_EQ(read.minimum, 0);
}

TEST(MetricRecords, MetricWithoutAValidKindReadsFalseAndKeepsItsValue)
{
    // The first text has an unknown VarType, the second has none. Both return false without
    // throwing.
    for (const wchar_t* text : {
             L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"1\"}],\"Timestamp\":77,\"VarType\":8,\"Value\":3}",
             L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"1\"}],\"Timestamp\":77,\"Value\":3}",
         }) {
        ClientMetric metric;
        // Gives the metric a known gauge first, so that the failed read has an old value to keep.
        ASSERT_TRUE(metric.SetFromJson(Parse(L"{\"Labels\":[],\"VarType\":1,\"Value\":2.5}")));
        EXPECT_FALSE(metric.SetFromJson(Parse(text)));
        EXPECT_EQ(std::get<ClientMetric::Gauge>(metric.value).value, 2.5);
        // Labels and time stamp already come from the refused text, while the value is still the
        // old 2.5. After a false result the metric is thus a mixture of both.
        ASSERT_EQ(metric.labels.size(), 1u);
        EXPECT_EQ(metric.labels[0].name, "a");
        EXPECT_EQ(metric.timestamp, 77);
    }
}

TEST(MetricRecords, ReadsAndRefusesMetricObjects)
{
    const struct
    {
        const wchar_t* text;
        bool ok;
        // Kind held after the read. Refused rows expect 0, the counter that a new ClientMetric
        // starts with, even where the text asked for kind 1 or 5.
        int varType;
    } cases[] = {
        {L"{\"Labels\":[],\"VarType\":1,\"Value\":4}", true, 1},
        {L"{\"Labels\":[],\"VarType\":7,\"Value\":1.5}", true, 7},
        {L"{\"Labels\":[],\"VarType\":6,\"Value\":\"caf\u00e9\"}", true, 6},
        {L"{\"Labels\":[{\"Value\":\"1\"}],\"VarType\":1,\"Value\":4}", false, 0},
        {L"{\"Labels\":[{\"Name\":\"\",\"Value\":\"1\"}],\"VarType\":1,\"Value\":4}", false, 0},
        {L"{\"Labels\":{},\"VarType\":1,\"Value\":4}", false, 0},
        {L"{\"Labels\":[],\"VarType\":5,\"Value\":{\"Count\":1,\"Buckets\":{}}}", false, 0},
    };
    // The refused rows cover a label without a name, a label with an empty name, and Labels or
    // Buckets given as an object where an array is needed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        ClientMetric metric;
        EXPECT_EQ(metric.SetFromJson(Parse(c.text)), c.ok);
        EXPECT_EQ(metric.VarType(), c.varType);
    }
    ClientMetric info;
    ASSERT_TRUE(info.SetFromJson(Parse(L"{\"Labels\":[],\"VarType\":6,\"Value\":\"caf\u00e9\"}")));
    // The wide character U+00E9 is stored as its two UTF-8 bytes C3 A9.
    EXPECT_EQ(std::get<ClientMetric::Info>(info.value).text, "caf\xC3\xA9");

    ClientMetric metric;
    // Missing Labels or a missing Value throws, whereas a missing VarType or label name only gives
    // false.
    EXPECT_THROW(metric.SetFromJson(Parse(L"{\"VarType\":1,\"Value\":4}")), JSON::Exception);
    EXPECT_THROW(metric.SetFromJson(Parse(L"{\"Labels\":[],\"VarType\":3}")), JSON::Exception);
}

TEST(MetricRecords, FamilyObjectFailures)
{
    MetricFamily family;
    // Type and size are set beforehand to show what a failed read touches: without a Type member
    // the type becomes -1, but the two metrics stay.
    family.type = 0;
    family.metrics.resize(2);
    EXPECT_FALSE(family.SetFromJson(Parse(L"{\"Name\":\"rx\",\"Metrics\":[]}")));
    EXPECT_EQ(family.type, -1);
    EXPECT_EQ(family.metrics.size(), 2u);

    // With the type present, a missing Metrics array throws instead of returning false.
    EXPECT_THROW(family.SetFromJson(Parse(L"{\"Name\":\"rx\",\"Type\":0}")), JSON::Exception);

    // A metric's missing member becomes the family's false; the failing metric stays.
    EXPECT_FALSE(family.SetFromJson(Parse(L"{\"Type\":0,\"Metrics\":[{\"Labels\":[],\"VarType\":0},{}]}")));
    EXPECT_EQ(family.metrics.size(), 2u);
}

TEST(MetricRecords, FindNeedsTheFullLabelSet)
{
    metrics::Registry registry;
    // The collected metric carries the family's constant label and its own label together, so a
    // search must name both.
    registry.AddFamily<metrics::Counter<long>>("rx", "", {{"comp_id", "receiver"}}).Add({{"param_id", "a"}});
    const auto families = registry.Collect();
    ASSERT_EQ(families.size(), 1u);
    const MetricFamily& family = families[0];
    // Find returns a pointer into the family's own vector, so it is usable only while that family
    // exists unchanged.
    EXPECT_EQ(family.Find({{"comp_id", "receiver"}, {"param_id", "a"}}), &family.metrics[0]);
    EXPECT_EQ(family.Find({{"param_id", "a"}}), nullptr);

    // The copy made by reading the JSON form finds the same way.
    const MetricFamily copy = RoundTrip(family);
    ASSERT_NE(copy.Find({{"comp_id", "receiver"}, {"param_id", "a"}}), nullptr);

    // Labels in another order, and a second metric with the same set: the first one wins.
    MetricFamily crafted;
    // The first metric lists b before a and has value 1; the second lists them in search order and
    // has value 2. Finding 1 proves both that label order is ignored and that the earlier metric
    // wins. The absent Name does not make the read fail.
    ASSERT_TRUE(crafted.SetFromJson(Parse(L"{\"Type\":0,\"Metrics\":["
                                          L"{\"Labels\":[{\"Name\":\"b\",\"Value\":\"2\"},{\"Name\":\"a\","
                                          L"\"Value\":\"1\"}],\"VarType\":0,\"Value\":1},"
                                          L"{\"Labels\":[{\"Name\":\"a\",\"Value\":\"1\"},{\"Name\":\"b\","
                                          L"\"Value\":\"2\"}],\"VarType\":0,\"Value\":2}"
                                          L"]}")));
    const ClientMetric* found = crafted.Find({{"a", "1"}, {"b", "2"}});
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(std::get<ClientMetric::Counter>(found->value).value, 1);
}

TEST(StatSnapshotRecords, TextForms)
{
    // Without steps only the count is printed, and the two classes differ in punctuation and
    // spacing. The comparisons are exact, so any change of layout fails here.
    EXPECT_EQ(Text(metrics::ValueStatData<double>()), L": steps=0");
    EXPECT_EQ(Text(metrics::DurationStatData<long>()), L"steps = 0");

    metrics::ValueStatData<double> value;
    value.steps = 3;
    value.avg = 5.666;
    value.min = 3;
    value.max = 9;
    // Precision is the number of decimals in the text: 5.666 becomes 5.67 and 9 becomes 9.00.
    value.precision = 2;
    value.maxTimeNs = kSomeInstant;
    EXPECT_EQ(Text(value), L" steps=3 max=9.00 at " + LocalText(kSomeInstant, L"%T") + L" avg=5.67 min=3.00");

    metrics::DurationStatData<long> duration;
    duration.steps = 2;
    duration.min = 10;
    duration.max = 30;
    duration.avg = 20;
    // 40 / 130 is 0.3076923..., printed as 0.307692 with the six significant digits that streams
    // use by default.
    duration.ratio = 40.0 / 130.0;
    // Less than a second after 1970: no time is written.
    duration.maxTimeNs = 999999999;
    EXPECT_EQ(Text(duration), L"Steps = 2 max=30 avg=20 min=10 ratio=0.307692");
}

TEST(StatSnapshotRecords, JsonForm)
{
    metrics::DurationStatData<long> duration;
    duration.steps = 5000000000;
    duration.min = 3;
    duration.max = 9;
    duration.avg = 6;
    duration.ratio = 0.25;
    // MaxTimePoint is written in microseconds, so the extra 999 ns disappear in the division by
    // 1000.
    duration.maxTimeNs = kSomeInstant + 999;
    JSON::Value object;
    duration.GetToJson(object);
    EXPECT_EQ(object.GetString(), L"{\"Avg\":6,\"Max\":9,\"MaxTimePoint\":1797100205042000,\"Min\":3,"
                                  L"\"Ratio\":0.25,\"Steps\":5000000000}");
    metrics::DurationStatData<long> read;
    EXPECT_TRUE(read.SetFromJson(object));
    duration.maxTimeNs = kSomeInstant;  // the nanoseconds below the microsecond are lost
    EXPECT_EQ(read, duration);

    metrics::ValueStatData<unsigned int> value;
    value.steps = 2;
    // Above the signed 32-bit range, so a signed conversion would turn it negative in the text or
    // on reading.
    value.max = 4000000000u;
    value.precision = 3;
    JSON::Value valueObject;
    value.GetToJson(valueObject);
    EXPECT_EQ(valueObject.GetString(),
              L"{\"Avg\":0,\"Max\":4000000000,\"MaxTimePoint\":0,\"Min\":0,\"Steps\":2}");
    metrics::ValueStatData<unsigned int> readValue;
    EXPECT_TRUE(readValue.SetFromJson(valueObject));
    EXPECT_EQ(readValue.max, 4000000000u);
    EXPECT_EQ(readValue.precision, 0);  // not carried

    // Missing members read as 0; a member of another kind of value too.
    metrics::ValueStatData<float> sparse;
    EXPECT_TRUE(sparse.SetFromJson(Parse(L"{\"Steps\":1,\"Max\":\"high\"}")));
    EXPECT_EQ(sparse.steps, 1u);
    EXPECT_EQ(sparse.max, 0.0f);
    EXPECT_EQ(sparse.maxTimeNs, 0);

    // A value of another kind cannot take members.
    JSON::Value number;
    number = 5;
    EXPECT_THROW(duration.GetToJson(number), JSON::Exception);
}
