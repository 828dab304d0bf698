// The layer's records as tcmu-runner 1.5.4 lays them out on x86-64: a
// handler built on them is called by the real daemon through these offsets.
#include <gtest/gtest.h>

#include <cstddef>
#include <span>

#include "tcmu/tcmu_layer.h"

namespace {

// Compares the real offsets and sizes of the records shared with the daemon with fixed numbers,
// both while compiling and as a test. A macro fills the tables with each member's name, actual
// offset and expected offset; the size table reuses the same three fields for sizeof. One
// constexpr function checks a whole table for the static assertions, and the run-time test walks
// the same tables. The last test pins the numeric constants, which no layout check would cover.
struct Field {
  const char* name;
  size_t offset;
  size_t expected;
};

// #record and #field turn the arguments into text, so the name in a failure message cannot differ
// from the member measured.
#define RUXO_AT(record, field, at) Field{#record "." #field, offsetof(record, field), at}

// Each member starts 8 bytes after the one before it, so a member inserted or removed shifts all
// that follow.
constexpr Field kHandler[] = {
    RUXO_AT(tcmur_handler, name, 0),          RUXO_AT(tcmur_handler, subtype, 8),
    RUXO_AT(tcmur_handler, cfg_desc, 16),     RUXO_AT(tcmur_handler, opaque, 24),
    RUXO_AT(tcmur_handler, check_config, 32), RUXO_AT(tcmur_handler, reconfig, 40),
    RUXO_AT(tcmur_handler, open, 48),         RUXO_AT(tcmur_handler, close, 56),
    RUXO_AT(tcmur_handler, nr_threads, 64),   RUXO_AT(tcmur_handler, handle_cmd, 72),
    RUXO_AT(tcmur_handler, read, 80),         RUXO_AT(tcmur_handler, write, 88),
    RUXO_AT(tcmur_handler, flush, 96),        RUXO_AT(tcmur_handler, unmap, 104),
    RUXO_AT(tcmur_handler, writesame, 112),   RUXO_AT(tcmur_handler, caw, 120),
    RUXO_AT(tcmur_handler, report_event, 128), RUXO_AT(tcmur_handler, lock, 136),
    RUXO_AT(tcmur_handler, unlock, 144),      RUXO_AT(tcmur_handler, get_lock_tag, 152),
    RUXO_AT(tcmur_handler, get_lock_state, 160),
    RUXO_AT(tcmur_handler, is_dbus_handler, 168),
    RUXO_AT(tcmur_handler, update_logdir, 176), RUXO_AT(tcmur_handler, init, 184),
    RUXO_AT(tcmur_handler, destroy, 192),
};

// The steps are not uniform: cmds_list_entry and start_time span 16 bytes each, from 48 to 64 and
// from 64 to 80.
constexpr Field kDaemonCommand[] = {
    RUXO_AT(tcmur_cmd, lib_cmd, 0),        RUXO_AT(tcmur_cmd, iovec, 8),
    RUXO_AT(tcmur_cmd, iov_cnt, 16),       RUXO_AT(tcmur_cmd, iov_base_copy, 24),
    RUXO_AT(tcmur_cmd, cmd_state, 32),     RUXO_AT(tcmur_cmd, requested, 40),
    RUXO_AT(tcmur_cmd, cmds_list_entry, 48), RUXO_AT(tcmur_cmd, start_time, 64),
    RUXO_AT(tcmur_cmd, timed_out, 80),     RUXO_AT(tcmur_cmd, done, 88),
};

// The 96 bytes of sense_buf from offset 32 put hm_private at 128.
constexpr Field kLibraryCommand[] = {
    RUXO_AT(tcmulib_cmd, cmd_id, 0),    RUXO_AT(tcmulib_cmd, cdb, 8),
    RUXO_AT(tcmulib_cmd, iovec, 16),    RUXO_AT(tcmulib_cmd, iov_cnt, 24),
    RUXO_AT(tcmulib_cmd, sense_buf, 32), RUXO_AT(tcmulib_cmd, hm_private, 128),
};

constexpr Field kConfigChange[] = {
    RUXO_AT(tcmulib_cfg_info, type, 0),
    RUXO_AT(tcmulib_cfg_info, data, 8),
};

// Sizes catch what offsets miss, such as a member added at the end: destroy at 192 plus 8 bytes
// gives the 200 expected for tcmur_handler.
constexpr Field kSizes[] = {
    {"sizeof tcmur_handler", sizeof(tcmur_handler), 200},
    {"sizeof tcmur_cmd", sizeof(tcmur_cmd), 96},
    {"sizeof tcmulib_cmd", sizeof(tcmulib_cmd), 136},
    {"sizeof tcmulib_cmd.sense_buf", sizeof(tcmulib_cmd::sense_buf), 96},
    {"sizeof tcmulib_cfg_info", sizeof(tcmulib_cfg_info), 16},
};

// Being constexpr, it can run inside static_assert; the span lets one function take tables of
// different lengths.
constexpr bool AllAsExpected(std::span<const Field> fields) {
  for (const Field& f : fields) {
    if (f.offset != f.expected) return false;
  }
  return true;
}

// Pinned at compile time too, so that a layout change does not even build.
static_assert(AllAsExpected(kHandler));
static_assert(AllAsExpected(kDaemonCommand));
static_assert(AllAsExpected(kLibraryCommand));
static_assert(AllAsExpected(kConfigChange));
static_assert(AllAsExpected(kSizes));

TEST(LayerLayout, RecordsMatchTcmuRunner154OnX8664) {
  // The tables are arrays of different lengths, hence different types, so each is turned into a
  // span to share one list.
  for (std::span<const Field> table : {std::span<const Field>(kHandler),
                                       std::span<const Field>(kDaemonCommand),
                                       std::span<const Field>(kLibraryCommand),
                                       std::span<const Field>(kConfigChange),
                                       std::span<const Field>(kSizes)}) {
    for (const Field& f : table) EXPECT_EQ(f.offset, f.expected) << f.name;
  }
}

// These numbers pass between handler and daemon as plain integers, so a renumbered constant would
// still compile and be misread on the other side.
TEST(LayerLayout, ConfigurationChangeAndStatusValuesMatchTcmuRunner154) {
  EXPECT_EQ(TCMULIB_CFG_DEV_CFGSTR, 0);
  EXPECT_EQ(TCMULIB_CFG_DEV_SIZE, 1);
  EXPECT_EQ(TCMULIB_CFG_WRITE_CACHE, 2);
  EXPECT_EQ(TCMU_STS_OK, 0);
  EXPECT_EQ(TCMU_STS_WR_ERR, 4);
  EXPECT_EQ(TCMU_STS_RD_ERR, 5);
}

}  // namespace
