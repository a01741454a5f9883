/*
 * Compares the multi-line form of one nested record, and of a bare word, with the exact expected
 * text.
 */
#include "util/multi_line_debug.h"

#include <gtest/gtest.h>

namespace tavo::util {
namespace {

TEST(MultiLineDebugTest, RecordsTuplesAndLists) {
  // The comma and braces inside the quotes must stay untouched, the tuple around a record must
  // indent twice, and the empty list must stay on its line.
  EXPECT_EQ(multi_line_debug("StartTime { sensor_id: \"a, {b}\", sample_period_us: Some(5), "
                             "start_time: Some(Instant { t: 1.5s }), usb_root_hub: None, list: "
                             "[1, 2], empty: [] }"),
            "StartTime {\n"
            "    sensor_id: \"a, {b}\",\n"
            "    sample_period_us: Some(\n"
            "        5,\n"
            "    ),\n"
            "    start_time: Some(\n"
            "        Instant {\n"
            "            t: 1.5s,\n"
            "        },\n"
            "    ),\n"
            "    usb_root_hub: None,\n"
            "    list: [\n"
            "        1,\n"
            "        2,\n"
            "    ],\n"
            "    empty: [],\n"
            "}");
  // With no brackets or commas the text comes back unchanged.
  EXPECT_EQ(multi_line_debug("Ack"), "Ack");
}

}  // namespace
}  // namespace tavo::util
