/*
 * Checks that the map-backed loader, used through the loader interface, returns the stored columns
 * and falls back to the caller's default for a column that is missing.
 */
#include "items/fake_db_loader.h"

#include <gtest/gtest.h>

#include <memory>

TEST(FakeDbLoader, GivesColumnsOrTheCallersDefault)
{
    auto loader = std::make_shared<testitems::FakeDbLoader>();
    loader->row = {{"Id", std::int64_t{42}}, {"Gain", 0.5}, {"Title", std::string("Song")}};
    std::shared_ptr<media::IDbMediaElemLoader> row = loader;
    EXPECT_EQ(row->GetInt("Id", 0), 42);
    EXPECT_EQ(row->GetUInt64("Missing", 7), 7u);
    EXPECT_DOUBLE_EQ(row->GetDouble("Gain", 0.0), 0.5);
    EXPECT_EQ(row->GetString("Title", ""), "Song");
    EXPECT_EQ(row->GetString("Missing", "dflt"), "dflt");
}
