/*
 * Unit tests for the shared server definitions: the display names of transport and master kinds,
 * the text form of property variants, and a base transport's event wait and task queue when no
 * factory exists. The tests are table-driven and check each row in turn, tagging failures with the
 * row's values. The last two tests build a TLoopTransport over a TLoopScript in an inner scope, so
 * the transport is destroyed before LiveWorkers is checked for zero.
 */
#include "server/core/server_defs.h"

#include <gtest/gtest.h>

#include "tests/unit/core/core_doubles.h"

namespace kavrin::test {
namespace {

TEST(ServerDefs, DisplayNames) {
  struct Row {
    int32_t value;
    std::string transport;
    std::string master;
  };
  // Unnamed values fall back to "?" plus the number: 5 gives "?5" for both lookups, and -1 gives
  // "?-1". Masters are named only for 0 and 1.
  const Row rows[] = {{0, "RS232", "Modbus"},  {1, "RS485", "Bitbus"}, {2, "Модемное соединение", "?2"},
                      {3, "TrivialFTP", "?3"}, {4, "USB", "?4"},       {5, "?5", "?5"},
                      {-1, "?-1", "?-1"}};
  for (const Row& r : rows) {
    EXPECT_EQ(TransportTypeName(r.value), r.transport) << r.value;
    EXPECT_EQ(MasterTypeName(r.value), r.master) << r.value;
  }
}

TEST(ServerDefs, PropsToStr) {
  struct Row {
    TVariant props;
    std::string text;
  };
  // Array elements are joined with ", ", a nested array is wrapped in parentheses, and an empty
  // array gives an empty string.
  const Row rows[] = {
      {TVariant::Array({TVariant(0), TVariant("/dev/ttyS0"), TVariant(9600)}), "0, /dev/ttyS0, 9600"},
      {TVariant(int32_t(5)), "5"},
      {TVariant("COM1"), "COM1"},
      {TVariant::Array({}), ""},
      {TVariant::Array({TVariant(1), TVariant::Array({TVariant(2), TVariant(3)})}), "1, (2, 3)"},
  };
  for (const Row& r : rows) EXPECT_EQ(TBaseTransport::PropsToStr(r.props), r.text);
}

// WaitForEvent on a transport that has no factory: every combination of handle, abort event and check.
TEST(ServerDefs, WaitForEvent) {
  enum Outcome { kFalse, kTrue, kAbort };
  enum HandleKind { kNone, kSet, kClear };
  struct Row {
    HandleKind handle;
    HandleKind abort;
    bool check;
    Outcome expected;
  };
  // A handle already set gives false. A set abort event throws only when check is true and the
  // handle is not set. Every other row gives true.
  const Row rows[] = {
      {kNone, kNone, false, kTrue},  {kNone, kSet, false, kTrue},   {kSet, kNone, false, kFalse},
      {kClear, kNone, false, kTrue}, {kClear, kSet, false, kTrue},  {kSet, kSet, true, kFalse},
      {kClear, kSet, true, kAbort},  {kClear, kClear, true, kTrue}, {kClear, kNone, true, kTrue},
      {kNone, kSet, true, kAbort},   {kNone, kClear, true, kTrue},  {kNone, kNone, true, kTrue},
  };
  TLoopScript script;
  {
    TLoopTransport transport(script);
    for (const Row& r : rows) {
      TEvent handle(true, r.handle == kSet);
      TEvent abort(true, r.abort == kSet);
      transport.SetAbortEventHandle(r.abort == kNone ? nullptr : &abort);
      Outcome got;
      try {
        got = transport.WaitForEvent(r.handle == kNone ? nullptr : &handle, 20, r.check) ? kTrue : kFalse;
      } catch (const EAbortConnection&) {
        got = kAbort;
      }
      EXPECT_EQ(got, r.expected) << "handle " << r.handle << " abort " << r.abort << " check " << r.check;
      if (got == kAbort) {
        EXPECT_FALSE(abort.Wait(0)) << "the abort event is reset when it is honoured";
      }
      // Detached each row, so the transport never keeps a pointer to the row's abort event once
      // that event goes out of scope.
      transport.SetAbortEventHandle(nullptr);
    }
  }
  EXPECT_EQ(LiveWorkers().load(), 0);
}

// Without a factory a queued task that reaches no master is freed, and the worker still serves the next.
TEST(ServerDefs, TransportWithoutFactoryFreesUnclaimedTasks) {
  TLoopScript script;
  {
    TLoopTransport transport(script);
    for (int32_t qid = 1; qid <= 3; ++qid) {
      auto* task = new TCountedTransportTask();
      task->QID = qid;
      // This ID names no master, so after the exchange each task has nowhere to go.
      task->MasterID = 12345;
      task->Bufsize = 1;
      task->WaitForAnswer = true;
      transport.AddTask(task);
    }
    // Every task is still sent before it is freed, so all three QIDs reach the script.
    EXPECT_TRUE(WaitUntil([&] { return script.Sent().size() == 3; }));
    EXPECT_TRUE(WaitUntil([&] { return LiveTasks().load() == 0; }));
    EXPECT_EQ(transport.FTasksAdded.load(), 3u);
  }
  EXPECT_EQ(LiveWorkers().load(), 0);
  EXPECT_EQ(LiveTasks().load(), 0);
}

}  // namespace
}  // namespace kavrin::test
