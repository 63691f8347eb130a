/*
 * Tests how a registry, its families and their metrics work together. AddFamily takes a name, a
 * help text and constant labels, Add creates a metric under its own labels, and Collect copies
 * everything into MetricFamily records, whose JSON form is compared as exact text. The tests also
 * fix the rules for names, repeated families and label sets, filtering and removal. References
 * returned by AddFamily and Add refer to the live objects, so later changes through them appear in
 * the next Collect. The last test does this while a second thread is collecting.
 */
#include "common/json/json_value.h"
#include "runtime/metrics/counter.h"
#include "runtime/metrics/family.h"
#include "runtime/metrics/histogram.h"
#include "runtime/metrics/summary.h"
#include "runtime/metrics/value_stat.h"
#include "statistics_test_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <string>
#include <thread>
#include <typeinfo>
#include <vector>

using metrics::Labels;
using metrics::Registry;

namespace {

std::wstring FamilyJson(const metrics::MetricFamily& family)
{
    JSON::Value object;
    family.GetToJson(object);
    return object.GetString();
}

// Joins the families without a separator, so the result is a single JSON object only when one
// family has metrics.
std::wstring RegistryJson(const Registry& registry)
{
    std::wstring out;
    for (const auto& family : registry.Collect()) {
        out += FamilyJson(family);
    }
    return out;
}

// Returns the message so that checks which throw the same type can be told apart. Exceptions other
// than std::invalid_argument pass through and fail the test.
template <typename F> std::string ThrownText(F&& f)
{
    try {
        f();
    } catch (const std::invalid_argument& e) {
        return e.what();
    }
    return "(nothing thrown)";
}

}  // namespace

// A separate registry for each kind keeps the expected text down to one family. Members appear in
// alphabetical order, and the number in Type is repeated as VarType in the metric.
TEST(MetricsRegistry, CollectsEveryFamilyKindAsJson)
{
    // Must exist before the first observation: the pinned instant appears both as the collection
    // time stamp and as MaxTimePoint.
    PinnedClock clock(kSomeInstant);
    const std::wstring stamp = L"\"Timestamp\":1797100205042000";
    // Constant labels and the metric's own labels end up in one list, with nothing to show which
    // came from where.
    const std::wstring labels =
        L"\"Labels\":[{\"Name\":\"comp_id\",\"Value\":\"receiver\"},{\"Name\":\"param_id\",\"Value\":\"x\"}]";
    const Labels constant{{metrics::CompId, "receiver"}};
    const Labels own{{metrics::ParamId, "x"}};

    Registry counters;
    counters.AddFamily<metrics::Counter<long>>("packets", "Packets seen", constant).Add(own).Increment(3);
    EXPECT_EQ(RegistryJson(counters), L"{\"Help\":\"Packets seen\",\"Metrics\":[{" + labels + L"," + stamp +
                                          L",\"Type\":\"Counter\",\"Value\":3,\"VarType\":0}],"
                                          L"\"Name\":\"packets\",\"Type\":0}");

    Registry gauges;
    // A gauge is written as a floating-point number even when its type is long, hence -3.0 where
    // the counter above writes a plain 3.
    gauges.AddFamily<metrics::Gauge<long>>("last_error", "", constant).Add(own).Set(-3);
    EXPECT_EQ(RegistryJson(gauges), L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
                                        L",\"Type\":\"Gauge\",\"Value\":-3.0,\"VarType\":1}],"
                                        L"\"Name\":\"last_error\",\"Type\":1}");

    Registry infos;
    // Text is given as UTF-8 bytes and comes out as wide characters: C3 A9 becomes U+00E9.
    infos.AddFamily<metrics::Info>("stream", "", constant).Add(own).Set("Studio \xC3\xA9");
    EXPECT_EQ(RegistryJson(infos), L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
                                       L",\"Type\":\"Info\",\"Value\":\"Studio \u00e9\",\"VarType\":6}],"
                                       L"\"Name\":\"stream\",\"Type\":6}");

    Registry durations;
    auto& cycle = durations.AddFamily<metrics::DurationStat<long>>("cycle", "", constant).Add(own);
    // Observe takes the start and the end of a cycle. The cycles last 10 and 30, so the average is
    // 20. The ratio is the time spent over the whole span from 100 to 230, 40 / 130 = 0.3077.
    // MaxTimePoint comes from the clock, not from these arguments.
    cycle.Observe(100, 110);
    cycle.Observe(200, 230);
    EXPECT_EQ(
        RegistryJson(durations),
        L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
            L",\"Type\":\"DurationStat\",\"Value\":{\"Avg\":20,\"Max\":30,\"MaxTimePoint\":1797100205042000,"
            L"\"Min\":10,\"Ratio\":0.3076923076923077,\"Steps\":2},\"VarType\":3}],"
            L"\"Name\":\"cycle\",\"Type\":3}");

    Registry values;
    auto& ratio = values.AddFamily<metrics::ValueStat<double>>("ratio", "", constant).Add(own);
    ratio.Observe(1.5);
    ratio.Observe(2.5);
    EXPECT_EQ(
        RegistryJson(values),
        L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
            L",\"Type\":\"ValueStat\",\"Value\":{\"Avg\":2.0,\"Max\":2.5,\"MaxTimePoint\":1797100205042000,"
            L"\"Min\":1.5,\"Steps\":2},\"VarType\":4}],\"Name\":\"ratio\",\"Type\":4}");

    // The writer's text for positive infinity reads back as infinity.
    Registry histograms;
    histograms.AddFamily<metrics::Histogram<long>>("sizes", "", constant)
        .Add(own, std::vector<long>{10})
        .Observe(4);
    // The 4 lies below the bound 10 and is counted in both buckets, as the counts are cumulative.
    // The last bound is written as a number slightly beyond the largest double, because JSON has
    // no infinity.
    EXPECT_EQ(
        RegistryJson(histograms),
        L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
            L",\"Type\":\"Histogram\",\"Value\":{\"Buckets\":[{\"CumulativeCount\":1,\"UpperBound\":10.0},"
            L"{\"CumulativeCount\":1,\"UpperBound\":1.797693134862316e308}],\"Count\":1,\"Sum\":4.0},"
            L"\"VarType\":5}],"
            L"\"Name\":\"sizes\",\"Type\":5}");

    Registry summaries;
    // With a single observation the average, both extremes and the 0.5 quantile are all 7.
    summaries.AddFamily<metrics::Summary>("delay", "", constant).Add(own).Observe(7);
    EXPECT_EQ(RegistryJson(summaries), L"{\"Help\":\"\",\"Metrics\":[{" + labels + L"," + stamp +
                                           L",\"Type\":\"Summary\",\"Value\":{\"Avg\":7.0,\"Count\":1,"
                                           L"\"Max\":7.0,\"Min\":7.0,\"Period\":12000000,"
                                           L"\"Quantiles\":[{\"Q\":0.5,\"V\":7.0}],\"Sum\":7.0},\"VarType\":"
                                           L"2}],\"Name\":\"delay\",\"Type\":2}");
}

TEST(MetricsRegistry, AddingALabelSetAgainReturnsTheSameMetricCleared)
{
    Registry registry;
    auto& family = registry.AddFamily<metrics::Counter<long>>("packets", "", {});
    // The two label sets are filled in opposite order to show that only their content identifies a
    // metric.
    Labels first;
    first["b"] = "2";
    first["a"] = "1";
    auto& counter = family.Add(first);
    counter.Increment(5);

    Labels second;
    second["a"] = "1";
    second["b"] = "2";
    auto& again = family.Add(second);
    // The same address means that Add reset the existing object: code still holding the first
    // reference sees its 5 drop to 0.
    EXPECT_EQ(&again, &counter);
    EXPECT_EQ(counter.Value(), 0);
    EXPECT_TRUE(family.Has(second));
    EXPECT_EQ(family.Find(first), &counter);
    // A part of the label set is not enough to find the metric.
    EXPECT_EQ(family.Find({{"a", "1"}}), nullptr);
}

TEST(MetricsRegistry, FamilyWithoutMetricsContributesNothing)
{
    Registry registry;
    registry.AddFamily<metrics::Counter<long>>("empty", "", {});
    // A metric without labels of its own is enough to make the family appear.
    registry.AddFamily<metrics::Counter<long>>("used", "", {}).Add({});
    const auto families = registry.Collect();
    ASSERT_EQ(families.size(), 1u);
    EXPECT_EQ(families[0].name, "used");
}

// A family is selected when its constant labels contain every pair of the filter. An empty filter
// therefore selects all of them, and one differing value, such as d2, excludes the family.
TEST(MetricsRegistry, FilterSelectsFamiliesByConstantLabels)
{
    Registry registry;
    registry.AddFamily<metrics::Counter<long>>("rx", "", {{"comp_id", "receiver"}, {"device_id", "d1"}})
        .Add({});
    registry.AddFamily<metrics::Counter<long>>("tx", "", {{"comp_id", "rtp_sender"}}).Add({});

    const struct
    {
        Labels filter;
        std::vector<std::string> names;
    } cases[] = {
        {{}, {"rx", "tx"}},
        {{{"comp_id", "receiver"}}, {"rx"}},
        {{{"comp_id", "receiver"}, {"device_id", "d1"}}, {"rx"}},
        {{{"comp_id", "receiver"}, {"device_id", "d2"}}, {}},
        {{{"param_id", "x"}}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> names;
        for (const auto& family : registry.Collect(c.filter)) {
            names.push_back(family.name);
        }
        EXPECT_EQ(names, c.names);
    }
}

// Both kinds of name may hold letters, digits and underscores, but not start with a digit or a
// double underscore, be empty or contain other bytes. The one difference in the table is the
// colon, accepted for metrics and refused for labels.
TEST(MetricsRegistry, ChecksMetricAndLabelNames)
{
    const struct
    {
        const char* name;
        bool metricOk;
        bool labelOk;
    } cases[] = {
        {"rtp:packets", true, false}, {"_", true, true},     {"__reserved", false, false},
        {"1st", false, false},        {"", false, false},    {"packets_count", true, true},
        {"bad-name", false, false},   {"Caps9", true, true}, {"caf\xC3\xA9", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(metrics::Family::CheckMetricName(c.name), c.metricOk);
        EXPECT_EQ(metrics::Family::CheckLabelName(c.name), c.labelOk);
        Registry registry(Registry::AppendNew);
        // The checks run at three places: AddFamily looks at the family name and the constant
        // label names, and Add looks at the metric's own label names.
        EXPECT_EQ(ThrownText([&] { registry.AddFamily<metrics::Counter<long>>(c.name, "", {}); }),
                  c.metricOk ? "(nothing thrown)" : "Invalid metric name");
        EXPECT_EQ(ThrownText([&] {
                      registry.AddFamily<metrics::Counter<long>>("f", "", {{c.name, "v"}});
                  }),
                  c.labelOk ? "(nothing thrown)" : "Invalid label name");
        auto& family = registry.AddFamily<metrics::Counter<long>>("g", "", {});
        EXPECT_EQ(ThrownText([&] {
                      family.Add({{c.name, "v"}});
                  }),
                  c.labelOk ? "(nothing thrown)" : "Invalid label name");
    }
}

TEST(MetricsRegistry, RefusesAMetricLabelThatIsAConstantLabel)
{
    Registry registry;
    auto& family = registry.AddFamily<metrics::Counter<long>>("rx", "", {{"comp_id", "receiver"}});
    // The name alone decides: the second attempt repeats the constant label's value and is refused
    // as well.
    EXPECT_EQ(ThrownText([&] {
                  family.Add({{"comp_id", "other"}});
              }),
              "Label name already present in constant labels");
    EXPECT_EQ(ThrownText([&] {
                  family.Add({{"comp_id", "receiver"}});
              }),
              "Label name already present in constant labels");
    // Neither refused call left a metric behind, otherwise the family would be collected.
    EXPECT_TRUE(registry.Collect().empty());
}

TEST(MetricsRegistry, DuplicateFamilyPolicies)
{
    // Merging goes by name and constant labels. The differing help text does not prevent it, while
    // another device_id gives a second family under the same name.
    Registry merging(Registry::MergeSameLabels);
    auto& first = merging.AddFamily<metrics::Counter<long>>("rx", "one", {{"device_id", "a"}});
    EXPECT_EQ(&merging.AddFamily<metrics::Counter<long>>("rx", "other help", {{"device_id", "a"}}), &first);
    auto& second = merging.AddFamily<metrics::Counter<long>>("rx", "one", {{"device_id", "b"}});
    EXPECT_NE(&second, &first);
    first.Add({});
    second.Add({});
    const auto families = merging.Collect();
    ASSERT_EQ(families.size(), 2u);
    EXPECT_EQ(families[0].name, "rx");
    EXPECT_EQ(families[1].name, "rx");
    // Same kind, another metric class.
    EXPECT_THROW(merging.AddFamily<metrics::Counter<int>>("rx", "", {{"device_id", "a"}}), std::bad_cast);

    Registry rejecting(Registry::Reject);
    rejecting.AddFamily<metrics::Counter<long>>("rx", "", {});
    EXPECT_EQ(ThrownText([&] {
                  // Reject goes by the name alone, so different constant labels do not help.
                  rejecting.AddFamily<metrics::Counter<long>>("rx", "", {{"device_id", "b"}});
              }),
              "Family name already exists");

    Registry appending(static_cast<Registry::DuplicateFamilyPolicy>(7));
    auto& a = appending.AddFamily<metrics::Counter<long>>("rx", "", {});
    // Name and labels are both repeated here, yet a new family is made where merging would return
    // the first.
    EXPECT_NE(&appending.AddFamily<metrics::Counter<long>>("rx", "", {}), &a);

    // A name belongs to one kind of metric under all three policies, even under AppendNew, which
    // otherwise accepts repeated names.
    for (auto policy : {Registry::MergeSameLabels, Registry::Reject, Registry::AppendNew}) {
        Registry registry(policy);
        registry.AddFamily<metrics::Counter<long>>("rx", "", {});
        EXPECT_EQ(ThrownText([&] { registry.AddFamily<metrics::Gauge<long>>("rx", "", {}); }),
                  "Family name already exists with different type");
    }
}

TEST(MetricsRegistry, RemoveIgnoresAForeignMetric)
{
    Registry registry;
    auto& rx = registry.AddFamily<metrics::Counter<long>>("rx", "", {});
    auto& tx = registry.AddFamily<metrics::Counter<long>>("tx", "", {});
    auto& own = rx.Add({{"param_id", "a"}});
    // Has the same labels as the metric in rx, so a removal that compared labels instead of
    // addresses would delete the wrong one.
    auto& foreign = tx.Add({{"param_id", "a"}});

    rx.Remove(&foreign);
    EXPECT_TRUE(rx.Has({{"param_id", "a"}}));
    EXPECT_TRUE(tx.Has({{"param_id", "a"}}));

    rx.Remove(&own);
    // Do not use the reference own from here on, as its metric has left the family.
    EXPECT_FALSE(rx.Has({{"param_id", "a"}}));
    // The label set can be added afresh.
    EXPECT_EQ(rx.Add({{"param_id", "a"}}).Value(), 0);
}

// Neither direction reports an error. An unknown number gives an empty text, and an unknown text
// gives Ok; the comparison is case-sensitive, so "error" counts as unknown.
TEST(MetricsRegistry, ValidationTexts)
{
    EXPECT_EQ(metrics::MetricsValidationToStr(metrics::Validation::Warning), L"Warning");
    EXPECT_EQ(metrics::MetricsValidationToStr(static_cast<metrics::Validation>(3)), L"");
    EXPECT_EQ(metrics::StrToMetricsValidation(L"Error"), metrics::Validation::Error);
    EXPECT_EQ(metrics::StrToMetricsValidation(L"error"), metrics::Validation::Ok);
}

TEST(MetricsRegistry, AddsAndUpdatesWhileAnotherThreadCollects)
{
    Registry registry;
    auto& family = registry.AddFamily<metrics::Counter<long>>("events", "", {});
    std::atomic<bool> done{false};
    // Captures the registry and the flag by reference, so the thread has to be joined before
    // either goes out of scope.
    std::thread collector([&] {
        while (!done.load()) {
            for (const auto& record : registry.Collect()) {
                // Between AddFamily and the first Add a family is briefly empty. Collect has to
                // leave it out even when it runs at that moment.
                EXPECT_FALSE(record.metrics.empty()) << record.name;
            }
        }
    });
    for (int i = 0; i < 200; ++i) {
        family.Add({{"param_id", std::to_string(i)}}).Increment(i);
        // Only ten names occur, so from the eleventh round on this finds an existing family and
        // clears and sets its gauge while the collector may be reading it.
        registry.AddFamily<metrics::Gauge<long>>("level" + std::to_string(i % 10), "", {}).Add({}).Set(i);
    }
    // Has to come before join, since the collector loops until it sees the flag.
    done.store(true);
    collector.join();
    // Ten level families and events make 11. The default policy therefore merges repeated
    // families; appending would have left 201.
    EXPECT_EQ(registry.Collect().size(), 11u);
}
