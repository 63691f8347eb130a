// A playlist block of 1000 full items (metadata, marking with a gain envelope, rotation, zones, user
// attributes, remote-control commands and JSON blocks) written to JSON text and read back into a block,
// beside the common JSON parser and writer alone on the same text in the same iterations. "ratio" is ours
// over the reference (target at most 2.5); "items_per_s" counts items written and read back per second.
#include "common/json/json_value.h"
#include "items/media_elems_block.h"
#include "side_by_side.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

// Builds one playlist block in memory, then times turning it into JSON text and back against a
// plain parse and rewrite of that same text. FullItem makes each item, FullBlock collects them,
// and a null from either travels up until the benchmark skips with an error. The text for the
// reference is produced once, before timing, while the project's side writes its own text on each
// pass. The derived counters read "ours_ns" from the state, so they have to be computed after the
// side-by-side run.
constexpr int kItems = 1000;

// Returns null when the text does not parse, the item refuses it, or no marking results. The index
// is spliced into names and paths so that items differ: for i = 7 the text holds "dbID":7 as a
// number and "ID_Number":"ID7" as a string.
media::MediaElemPtr FullItem(int i)
{
    const std::wstring n = std::to_wstring(i);
    // Line breaks inside these raw literals become part of the text. They are harmless only
    // between JSON tokens, so a quoted value must not be wrapped across lines.
    const std::wstring text =
        LR"({"PhonoType":4,"Cmd":1,"Cmd2":256,"Size":180000,"SourceFile":"/src/)" + n +
        LR"(.wav","SourceComp":"studio","BeatPerMinute":"120","Runtime":1,"PlanStartTime":2,"StartTime":3,
        "StopTime":4,"State":5,"AvailableMeasure":"m","LastAirStartTime":1700000000000,"OwnerName":"owner",
        "CDId":"CD-)" +
        n +
        LR"(","CDTrackId":3,"LcCode":"LC 0001","Publisher":"Publisher","Rds":"Artist - Title","MaxTmStamp":7,
        "Freq":48000,"SmplRealSize":8640000,
        "FONO_INFO":{"Type":3,"RuntimePriority":1,"FileName":"/music/)" +
        n + LR"(.mp3","dbID":)" + n + LR"(,"ID_Number":"ID)" + n +
        LR"(","Version":2,"DecroId":"d","RadioID":5,
            "RemoteCmd":6,"KeyFrame":7,"CasseteStartFPS":8,"CasseteLengthFPS":9,
            "RollIn":4800,"RollOut":9600,"FadeIn":24000,"FadeOut":24000,"FadeInType":0,"FadeOutType":1,
            "Gain":-3.0,"Intro":96000,"Outro":48000,"StartThis":0,"StartNext":48000,"Loudness":-14.5,
            "MaxLvl":-0.5,"MaxLvlOk":1,
            "FONO_STRING_INFO":{"Title":"Title )" +
        n + LR"(","Album":"Album","Comment":"c","Genre":"Pop"},
            "FONO_ROTATOR_INFO":{"Mood":1,"Energy":2,"Tempo":1,"Tempo_End":2,"DayRestrictions":"0a0b0c"},
            "CN_ZoneInfo2":{"ZoneValue":[{"ZoneIndex":1,"ZoneBegin":0,"ZoneEnd":10},
                                         {"ZoneIndex":2,"ZoneBegin":10,"ZoneEnd":20}]}},
        "RMT":{"ELEM":[{"Name":"start","ShName":"s","Cmd":"0x0102","Preroll":100,"AtStart":1},
                       {"Name":"stop","Cmd":"0x03"}]},
        "AudioFormat":{"Codec":"mp3","Rate":48000,"Channels":2},"AudioQualityResults":{"Peak":-0.5},
        "ValStorage":{"MediaMetadata":{"Mood":"calm"}},"ExtendedFields":{"Field":"value"},
        "UserAttribs":{"ELEM":[{"ID":1,"Name":"Era","Value":"80s;90s"},{"ID":2,"Name":"Lang","Value":"en"}]}})";
    JSON::Value v;
    if (!JSON::Value::Parse(text, v)) {
        return {};
    }
    auto item = std::make_shared<media::MediaElem>();
    // The marking is dereferenced below to attach the envelope, so an item without one is rejected
    // here.
    if (!item->SetFromJson(v) || !item->GetMarking()) {
        return {};
    }
    auto envelope = std::make_shared<media::RubberGainList>();
    for (int p = 0; p < 8; ++p) {
        // Points fall at 0, 10, ... 70 with gains alternating 1.0 and 0.5. The JSON above carries
        // no envelope, so it is attached through the marking.
        envelope->AddPoint(10.0 * p, p % 2 ? 0.5 : 1.0, media::FadeType::DBLinear);
    }
    item->GetMarking()->SetRubberGainList(envelope);
    return item;
}

std::unique_ptr<media::MediaElemsBlock> FullBlock()
{
    auto block = std::make_unique<media::MediaElemsBlock>();
    JSON::Value v;
    // "ELEM" under "RMT" is a single object here, whereas the items hold an array there.
    JSON::Value::Parse(LR"({"Type":16,"Name":"Morning music","BlockID":12,"Time":21600000,"Size":3600000,
        "Behaviour":0,"ScheduleID":3,"CmdArr":{"BlkCmd":[{"Chan":1,"Type":2,"Cmd":"start"},
        {"Chan":1,"Type":3,"Cmd":"stop"}]},"RMT":{"ELEM":{"Name":"go","Cmd":"0x01"}},
        "ValStorage":{"FillerOwnerId":"owner","FillerBlockId":"block"}})",
                       v);
    if (!block->SetFromJson(v)) {
        return {};
    }
    for (int i = 0; i < kItems; ++i) {
        auto item = FullItem(i);
        if (!item) {
            // One failed item abandons the whole block, so a block that is returned had kItems
            // items added to it.
            return {};
        }
        block->AddMediaElem(item);
    }
    return block;
}

void BM_BlockJsonRoundTrip(benchmark::State& state)
{
    const auto block = FullBlock();
    if (!block) {
        state.SkipWithError("the block could not be built");
        return;
    }
    JSON::Value written;
    block->GetToJson(written);
    // Fixed input for the reference side, and the source of the text size reported at the end.
    const std::wstring text = written.GetString();

    bool readBack = true;
    RunSideBySideMediansWithCpu(
        state,
        [&] {
            JSON::Value out;
            block->GetToJson(out);
            const std::wstring ours = out.GetString();
            JSON::Value parsed;
            media::MediaElemsBlock back;
            // A failure sticks: once readBack is false, the short circuit skips later parsing, and
            // the timings no longer describe a full round trip. The run is then marked as an error
            // below.
            readBack = readBack && JSON::Value::Parse(ours, parsed) && back.SetFromJson(parsed) &&
                       back.GetMediaElemsSize() == kItems;
            benchmark::DoNotOptimize(back);
        },
        [&] {
            JSON::Value parsed;
            JSON::Value::Parse(text, parsed);
            std::wstring again = parsed.GetString();
            benchmark::DoNotOptimize(again);
        });
    if (!readBack) {
        state.SkipWithError("the written block did not read back");
    }
    // One pass handles kItems items, so 20 ms (2e7 ns) gives 1000 * 1e9 / 2e7 = 50,000 items per
    // second. A missing counter reads as zero, which the test turns into 0 instead of a division
    // by zero.
    state.counters["items_per_s"] =
        state.counters["ours_ns"] > 0 ? kItems * 1e9 / state.counters["ours_ns"] : 0;
    // size() counts wide characters, not the bytes they occupy in memory.
    state.counters["text_kb"] = static_cast<double>(text.size()) / 1024.0;
}

BENCHMARK(BM_BlockJsonRoundTrip)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
