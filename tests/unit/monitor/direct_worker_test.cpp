// The monitor's direct worker on a pseudo-terminal: request frames, the answer readers against answers
// the gauge simulator gives (and cut-off or garbage versions of them), the queue, the abort flag.
#include "monitor/direct_worker.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>

#include "tests/support/frames.h"
#include "tests/support/pty_pair.h"
#include "tests/unit/gauge_sim/sim_test_util.h"
#include "tools/kavrin-gauge-sim/model/direct_link.h"

namespace kavrin::monitor {
namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

using kavrin::test::Hex;

// One record per message the window receives, with ParamValue and ParamStep copied from the shared
// state at that moment, so a test can see what the window would have read then.
struct Msg {
  int32_t Id, LParam;
  double ParamValue;
  int32_t ParamStep;
};

// Plays the main window: records every message with the shared values it would read, and lets the
// next command run after a parameter value as the window's handler does.
class Window {
 public:
  explicit Window(TDirectState& s) : FState(s) {}
  Work_comport::Poster Poster() {
    // The callback runs on the worker's thread. Everything it records is taken under FLock. The
    // lock is released before done() is called, so a test thread in WaitFor can wake while the
    // worker continues.
    return [this](int32_t msg, int32_t lp, std::function<void()> done) {
      {
        std::lock_guard<std::mutex> g(FLock);
        FMsgs.push_back({msg, lp, FState.ParamValue, FState.ParamStep});
        // Only these two messages set ComReady again. Rig::WaitReady relies on this, or on the
        // worker setting it itself, to know when the next queued command may run.
        if (msg == MessegesReadParam || msg == MessegesConnect) FState.ComReady = true;
        // SignalData and TargetList are copied at the moment of posting, so a later command that
        // overwrites them does not change what the test compares.
        if (msg == MessegesDirect) FSignal.assign(FState.SignalData.begin(), FState.SignalData.end());
        if (msg == MessegesTarget) FTargets = FState.TargetList;
        FChanged.notify_all();
      }
      // Holding done back keeps the worker blocked in its post, as the destroy test needs.
      if (!FHold) done();
    };
  }
  // Waits (generously) until a message with this id has arrived n times.
  bool WaitFor(int32_t id, int n = 1, int limitMs = 20000) {
    std::unique_lock<std::mutex> g(FLock);
    // The predicate runs with FLock held, so Count reads FMsgs under the lock here. The count n is
    // cumulative over the whole test, not per call.
    return FChanged.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return Count(id) >= n; });
  }
  int Count(int32_t id) const {
    // Counts every recorded message with this id since the window was built.
    int c = 0;
    for (auto& m : FMsgs) c += m.Id == id;
    return c;
  }
  std::vector<Msg> Messages() {
    std::lock_guard<std::mutex> g(FLock);
    return FMsgs;
  }
  std::vector<double> Signal() {
    std::lock_guard<std::mutex> g(FLock);
    return FSignal;
  }
  std::vector<TTargetPoint> Targets() {
    std::lock_guard<std::mutex> g(FLock);
    return FTargets;
  }
  bool FHold = false;  // never confirm a message: the worker stays inside its send

 private:
  TDirectState& FState;
  std::mutex FLock;
  std::condition_variable FChanged;
  std::vector<Msg> FMsgs;
  std::vector<double> FSignal;
  std::vector<TTargetPoint> FTargets;
};

// The worker on one side of a pseudo-terminal pair, the test playing the unit on the other. A
// responder thread answers each request frame with the next scripted answer (std::nullopt: silence),
// or, with none scripted, as the simulator does.
struct Rig {
  // Members are initialised in declaration order, and Pty is declared before Path, so Pty.Path()
  // is ready when Path is set. Moving Path above Pty would read an unbuilt pair. The responder
  // starts last, once every member it touches exists.
  Rig() : Model(gaugesim::test::SimRig::MakeConfig(7), 1000.0), Link(Model), Win(State), Path(Pty.Path()) {
    Responder = std::thread([this] { Respond(); });
  }
  ~Rig() {
    // The worker is destroyed first, while the responder still drains the master side. Only then
    // is the responder stopped and joined. The join is skipped when a test has already joined it.
    Worker.reset();
    Stop = true;
    if (Responder.joinable()) Responder.join();
  }
  void Start() {
    // Clears an abort left from earlier and gives the worker a fresh queue before it is built,
    // since the worker reads both from State.
    State.ComAbort = false;
    State.NewComQueue();
    Worker = std::make_unique<Work_comport>(false, Path, 115200, State, Win.Poster());
  }
  // The next request is answered with these bytes (nullopt: not at all).
  void Answer(std::optional<Bytes> answer) {
    std::lock_guard<std::mutex> g(Lock);
    Script.push_back(std::move(answer));
  }
  // The simulator's answer to a request frame.
  Bytes SimAnswer(const Bytes& request) {
    std::lock_guard<std::mutex> g(Lock);
    return Link.Answer(1000.0, request.data(), request.size());
  }
  void Run(int32_t cmd) {
    // Enqueues first, then marks ready, so that whatever ComReady wakes finds the command already
    // queued.
    State.ComQueue()->Enqueue(cmd);
    State.ComReady = true;
  }
  // The next request frame the worker sent (empty when none came within the limit).
  Bytes Sent(int limitMs = 20000) {
    std::unique_lock<std::mutex> g(Lock);
    // On timeout this returns an empty frame rather than blocking, so an EXPECT_EQ against a real
    // frame fails instead of hanging the test.
    if (!Changed.wait_for(g, std::chrono::milliseconds(limitMs), [&] { return !Requests.empty(); }))
      return {};
    Bytes r = std::move(Requests.front());
    Requests.pop_front();
    return r;
  }
  bool WaitReady(int limitMs = 20000) {
    const auto end = Clock::now() + std::chrono::milliseconds(limitMs);
    while (Clock::now() < end) {
      // Ready means the worker has accepted new work and nothing is still queued. The state is
      // polled every 2 ms until the limit.
      if (State.ComReady && State.ComQueue()->isEmpty()) return true;
      usleep(2000);
    }
    return false;
  }
  void Respond() {
    Bytes in;
    while (!Stop) {
      pollfd p{Pty.Master(), POLLIN, 0};
      // The 20 ms poll timeout bounds how long the loop takes to notice Stop.
      if (poll(&p, 1, 20) <= 0) continue;
      uint8_t buf[512];
      const ssize_t r = read(p.fd, buf, sizeof buf);
      if (r <= 0) continue;
      in.insert(in.end(), buf, buf + r);
      // Request frames: 68 L L 68 ... CS 16, L + 6 bytes.
      while (in.size() >= 4 && in[0] == 0x68 && in.size() >= static_cast<std::size_t>(in[1]) + 6u) {
        const std::size_t n = static_cast<std::size_t>(in[1]) + 6u;
        Bytes frame(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        in.erase(in.begin(), in.begin() + static_cast<std::ptrdiff_t>(n));
        std::optional<Bytes> answer;
        {
          std::lock_guard<std::mutex> g(Lock);
          // Each complete request consumes exactly one scripted entry in order. Only when the
          // script is empty does the simulator model answer.
          if (!Script.empty()) {
            answer = std::move(Script.front());
            Script.pop_front();
          } else {
            // Link is used under Lock because SimAnswer calls it from the test thread as well.
            answer = Link.Answer(1000.0, frame.data(), frame.size());
          }
        }
        // A nullopt entry writes nothing, leaving the worker to its own timeout.
        if (answer) Pty.Write(answer->data(), answer->size());
        std::lock_guard<std::mutex> g(Lock);
        // The frame is recorded only after its answer has been written, so a frame returned by
        // Sent has already been answered.
        Requests.push_back(std::move(frame));
        Changed.notify_all();
      }
      // A buffer that does not begin with a frame start is dropped whole, so stray bytes cannot
      // block later frames.
      if (!in.empty() && in[0] != 0x68) in.clear();
    }
  }
  gaugesim::GaugeModel Model;
  gaugesim::DirectLink Link;
  TDirectState State;
  Window Win;
  // The worker opens the slave by its path; the master side never blocks the responder.
  test::TPtyPair Pty{{.Raw = true, .KeepSlaveOpen = false, .NonBlockingMaster = true}};
  std::string Path;
  std::unique_ptr<Work_comport> Worker;
  std::mutex Lock;
  std::condition_variable Changed;
  std::deque<std::optional<Bytes>> Script;
  std::deque<Bytes> Requests;
  std::atomic<bool> Stop{false};
  std::thread Responder;
};

TEST(DirectWorkerFrames, RequestFramesAreTheUnitsOwn) {
  // The length byte counts the bytes between the second 0x68 and the checksum: 64 01 D0 gives 03,
  // and the frame is 3 + 6 = 9 bytes.
  EXPECT_EQ(DirectFrame(0xD0, {}), Hex("68 03 03 68 64 01 D0 35 16"));
  EXPECT_EQ(DirectFrame(0xDD, {}), Hex("68 03 03 68 64 01 DD 42 16"));
  EXPECT_EQ(DirectFrame(0xDA, {0x01, 0x20}), Hex("68 05 05 68 64 01 DA 01 20 60 16"));
  EXPECT_EQ(DirectFrame(0xD1, {0x00, 0x01}), Hex("68 05 05 68 64 01 D1 00 01 37 16"));
  EXPECT_EQ(DirectFrame(0xD1, {0x00, 0x00}), Hex("68 05 05 68 64 01 D1 00 00 36 16"));
  EXPECT_EQ(DirectFrame(0xDF, {0x04}), Hex("68 04 04 68 64 01 DF 04 48 16"));
  const char* reads[] = {"D2 00 0B 42", "D2 00 10 47", "D4 01 08 42", "D4 01 09 43", "D4 01 0A 44",
                         "D4 01 0B 45", "D4 01 15 4F", "D4 01 16 50", "D4 01 18 52"};
  // The reads table lists steps 1 to 9 in order, so step k is compared with reads[k - 1].
  for (int step = 1; step <= 9; ++step)
    EXPECT_EQ(ParamReadFrame(step),
              Hex((std::string("68 05 05 68 64 01 ") + reads[step - 1] + " 16").c_str()))
        << step;
  // Steps outside 1..9 have no read frame.
  EXPECT_TRUE(ParamReadFrame(0).empty());
  EXPECT_TRUE(ParamReadFrame(10).empty());
}

TEST(DirectWorkerFrames, ParameterWritesScaleAndSplitTheValue) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  // The worker is only used here to build frames, so no queue is created and Start is not called.
  rig.Worker = std::make_unique<Work_comport>(true, rig.Path, 115200, rig.State, rig.Win.Poster());
  Work_comport& w = *rig.Worker;
  struct Case {
    std::function<void()> Set;
    int32_t Command;
    // The first byte becomes the frame's code and the other four its data. With a 4-byte header,
    // code 64 01, the command byte, 4 data bytes, checksum and end byte, every write frame is 13
    // bytes.
    const char* Data;  // group, number, hi, lo
  };
  const Case cases[] = {
      {[&] { w.SetLimThres(-1); }, cmdWriteThreshold, "D3 00 0B FF F5"},
      {[&] { w.SetLimThres(3); }, cmdWriteThreshold, "D3 00 0B 00 1E"},
      {[&] { w.SetLimThres(-30); }, cmdWriteThreshold, "D3 00 0B FE D3"},
      {[&] { w.SetMaxRange(12.5); }, cmdWriteMaxRange, "D5 01 09 00 7D"},
      {[&] { w.SetMinRange(0.5); }, cmdWriteMinRange, "D5 01 08 00 05"},
      {[&] { w.SetMaxSignal(150.09); }, cmdWriteMaxSignal, "D5 01 0B 05 DC"},  // cut, not rounded
      {[&] { w.SetMinSignal(10); }, cmdWriteMinSignal, "D5 01 0A 00 64"},
      {[&] { w.SetSmoothFil(30); }, cmdSmoothingFilter, "D5 01 18 00 46"},
      {[&] { w.SetFilterType(4); }, cmdWriteFilterType, "D5 01 15 00 04"},
      {[&] { w.SetSingleFilter(true); }, cmdSingleFilterCheck, "D5 01 16 00 02"},
      {[&] { w.SetSingleFilter(false); }, cmdSingleFilterCheck, "D5 01 16 00 00"},
  };
  for (const auto& c : cases) {
    c.Set();
    const Bytes data = Hex(c.Data);
    const Bytes expected = DirectFrame(data[0], Bytes(data.begin() + 1, data.end()));
    EXPECT_EQ(ParamWriteFrame(w, c.Command), expected) << c.Data;
    EXPECT_EQ(expected.size(), 13u);
  }
}

TEST(DirectWorkerQueue, FirstInFirstOutAndZeroWhenEmpty) {
  QueueCOM q;
  EXPECT_TRUE(q.isEmpty());
  // Dequeue gives 0 on an empty queue, so the producer below starts at 1 to keep 0 meaning nothing
  // to read.
  EXPECT_EQ(q.Dequeue(), 0);
  for (int i = 1; i <= 3; ++i) q.Enqueue(i);
  EXPECT_FALSE(q.isEmpty());
  EXPECT_EQ(q.Dequeue(), 1);
  EXPECT_EQ(q.Dequeue(), 2);
  EXPECT_EQ(q.Dequeue(), 3);
  EXPECT_TRUE(q.isEmpty());
  // Both threads at once: nothing lost, nothing doubled.
  std::thread producer([&] {
    for (int i = 1; i <= 5000; ++i) q.Enqueue(i);
  });
  long long sum = 0;
  int got = 0;
  // The consumer spins on Dequeue, skipping the zeros that mean empty, until 5000 values have
  // come.
  while (got < 5000) {
    const int v = q.Dequeue();
    if (v != 0) sum += v, ++got;
  }
  producer.join();
  // 5000 values summing to 5000 * 5001 / 2 = 12502500 shows the values arrived with nothing lost
  // or doubled.
  EXPECT_EQ(sum, 5000LL * 5001 / 2);
  EXPECT_EQ(BaudRateOfText("115200"), 115200u);
  EXPECT_EQ(BaudRateOfText("600"), 600u);
  // Text that is not a number falls back to 9600.
  EXPECT_EQ(BaudRateOfText("fast"), 9600u);
}

TEST(DirectWorker, PortThatCannotBeOpenedLeavesNoWorker) {
  TDirectState s;
  // The constructor throws SerialError for a path that cannot be opened, so no worker object
  // exists afterwards. The poster is left empty.
  EXPECT_THROW(Work_comport(false, "/nonexistent/tty", 115200, s, {}), SerialError);
}

TEST(DirectWorker, SurveyConnectsAndEveryParameterStepReadsItsValue) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  rig.Run(cmdSurvey);
  ASSERT_TRUE(rig.Win.WaitFor(MessegesConnect));
  EXPECT_EQ(rig.Sent(), DirectFrame(0xD0, {}));
  // The survey leaves ParamStep at 1, where the parameter reads below begin.
  EXPECT_EQ(rig.State.ParamStep, 1);
  EXPECT_EQ(rig.Win.Count(MessegesStatusOk), 0) << "the survey sends no status";

  // Threshold 5.0, target mode 1, ranges 0.5 / 30.0, signals 10.0 / 150.0, criterion 0, filter 0,
  // smoothing 70: the simulator's defaults.
  const double expected[] = {5.0, 1, 0.5, 30.0, 10.0, 150.0, 0, 0, 70};
  for (int step = 1; step <= 9; ++step) {
    rig.Run(cmdParam);
    ASSERT_TRUE(rig.Win.WaitFor(MessegesReadParam, step)) << step;
    EXPECT_EQ(rig.Sent(), ParamReadFrame(step));
    const Msg m = rig.Win.Messages().back();
    // LParam carries 48 + step, for example 49 for step 1.
    EXPECT_EQ(m.LParam, 48 + step);
    EXPECT_DOUBLE_EQ(m.ParamValue, expected[step - 1]) << step;
    EXPECT_EQ(m.ParamStep, step + 1) << "the window tells the value by the next step";
  }
  EXPECT_TRUE(rig.State.TargetModeEcho);
  EXPECT_TRUE(rig.State.EchoSuppress);
  EXPECT_EQ(rig.Win.Count(MessegesStatusOk), 9);
  EXPECT_EQ(rig.Win.Count(MessegesStatusErr), 0);
}

TEST(DirectWorker, WritesTargetModeAndSaveReadTheirAnswersAndLetTheNextCommandRun) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  rig.Worker->SetLimThres(-1);
  rig.Worker->SetMaxRange(12.5);
  rig.Worker->SetSmoothFil(30);
  // For each command the expected frame is built from the worker's current values before Run. The
  // worker builds its own request from the same values.
  for (int32_t cmd :
       {cmdWriteThreshold, cmdWriteFilterType, cmdWriteMinSignal, cmdWriteMinRange, cmdWriteMaxSignal,
        cmdWriteMaxRange, cmdSmoothingFilter, cmdSingleFilterCheck, cmdSaveToEEProm}) {
    const Bytes request =
        cmd == cmdSaveToEEProm ? DirectFrame(0xDF, {0x04}) : ParamWriteFrame(*rig.Worker, cmd);
    rig.Run(cmd);
    ASSERT_TRUE(rig.WaitReady()) << cmd;
    EXPECT_EQ(rig.Sent(), request) << cmd;
  }
  EXPECT_EQ(rig.Win.Count(MessegesStatusOk), 9);
  EXPECT_TRUE(rig.State.EchoSuppress) << "set after the smoothing filter";
  // The unit keeps what was written.
  rig.State.ParamStep = 4;
  rig.Run(cmdParam);
  ASSERT_TRUE(rig.Win.WaitFor(MessegesReadParam));
  rig.Sent();
  EXPECT_DOUBLE_EQ(rig.Win.Messages().back().ParamValue, 12.5);

  // The target-mode sequence: switch on, the mode, switch off.
  rig.State.ParamStep = 0;
  rig.Worker->SetTargMode(1);
  // Three successive cmdTargetMode runs produce the three frames in this order, and ParamStep
  // moves from 0 to 2 along the way.
  const Bytes frames[] = {DirectFrame(0xD1, {0x00, 0x01}), DirectFrame(0xD3, {0x00, 0x10, 0x00, 0x00}),
                          DirectFrame(0xD1, {0x00, 0x00})};
  for (const auto& f : frames) {
    rig.Run(cmdTargetMode);
    ASSERT_TRUE(rig.WaitReady());
    EXPECT_EQ(rig.Sent(), f);
  }
  EXPECT_EQ(rig.State.ParamStep, 2);
  EXPECT_EQ(rig.Win.Count(MessegesStatusErr), 0);
}

TEST(DirectWorker, SignalDumpAndTargetListAgreeWithTheSimulatorsAnswer) {
  // A fresh Rig is built for each threshold, so message counts start at zero every time.
  for (int32_t thres : {5, -1}) {
    Rig rig;
    ASSERT_FALSE(rig.Path.empty());
    rig.Start();
    rig.Worker->SetLimThres(thres);
    // SimAnswer takes the simulator's answer directly and records no request. The same bytes are
    // then scripted as the answer the worker gets.
    const Bytes dump = rig.SimAnswer(DirectFrame(0xDD, {}));
    // 4104 bytes is the 5-byte head, kDumpBins bins of 4 bytes each, and a 3-byte tail. The
    // hand-built dump further down uses the same layout.
    ASSERT_EQ(dump.size(), 4104u);
    rig.Answer(dump);
    // Tab 0 makes cmdData read the signal dump and post MessegesDirect. Tab 1 reads the target
    // list and posts MessegesTarget.
    rig.Worker->SetTabIndex(0);
    rig.Run(cmdData);
    ASSERT_TRUE(rig.Win.WaitFor(MessegesDirect));
    // The reference reading applies the same threshold that the worker was given.
    const auto ref = gaugesim::test::ReadDataAnswer(dump, thres);
    const Msg m = rig.Win.Messages().back();
    EXPECT_EQ(m.LParam, ref.DetectCount);
    EXPECT_GT(m.LParam, 0);
    EXPECT_EQ(rig.Win.Signal(), ref.Signal);

    const Bytes targets = rig.SimAnswer(DirectFrame(0xDA, {0x01, 0x20}));
    rig.Answer(targets);
    rig.Worker->SetTabIndex(1);
    rig.Run(cmdData);
    ASSERT_TRUE(rig.Win.WaitFor(MessegesTarget));
    const auto refT = gaugesim::test::ReadDataAnswer(targets, thres);
    const auto got = rig.Win.Targets();
    ASSERT_EQ(got.size(), refT.Targets.size());
    ASSERT_FALSE(got.empty());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_DOUBLE_EQ(got[i].Distance, refT.Targets[i].first);
      EXPECT_DOUBLE_EQ(got[i].Amplitude, refT.Targets[i].second);
    }
    EXPECT_EQ(rig.State.TargetCount, refT.TargetCount);
  }
}

TEST(DirectWorker, DumpBinsAndEmptyTargetListEdgeCases) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  // Bins: 07 10 00 64 (b0 above 5 taken as 0), 01 2C 00 C8 (counted), FF F5 threshold (negative).
  Bytes dump = Hex("68 10 00 DD 01");
  const Bytes bins[] = {Hex("07 10 00 64"), Hex("01 2C 00 C8"), Hex("01 2C FF F5")};
  // Bin 0 and bin 1 get their own patterns, and every bin from 2 on repeats the third one.
  for (int i = 0; i < kDumpBins; ++i) {
    const Bytes& b = bins[std::min(i, 2)];
    dump.insert(dump.end(), b.begin(), b.end());
  }
  dump.insert(dump.end(), {0x00, 0x00, 0x16});
  for (int32_t thres : {0, -1}) {
    rig.Worker->SetLimThres(thres);
    rig.Answer(dump);
    rig.Run(cmdData);
    // Messages accumulate over the loop, so the second pass waits for the second MessegesDirect.
    ASSERT_TRUE(rig.Win.WaitFor(MessegesDirect, thres == 0 ? 1 : 2));
    // Drains the recorded request so that later waits on Sent do not see it.
    rig.Sent();
    const auto sig = rig.Win.Signal();
    // Values are in tenths: 0x0010 is 16, giving 1.6, and 0x012C is 300, giving 30.0.
    EXPECT_DOUBLE_EQ(sig[0], 1.6);
    EXPECT_DOUBLE_EQ(sig[1], 30.0);
    if (thres == 0) {
      EXPECT_DOUBLE_EQ(rig.State.ThresholdData[0], 10.0);
      EXPECT_DOUBLE_EQ(rig.State.ThresholdData[1], 20.0);
      // Bins 2..: b2 = 0xFF is above 5, taken as 0: threshold 24.5 below the signal 30, counted.
      EXPECT_EQ(rig.Win.Messages().back().LParam, 1023);
    } else {
      EXPECT_DOUBLE_EQ(rig.State.ThresholdData[2], -1.0);
      EXPECT_EQ(rig.Win.Messages().back().LParam, 1) << "negative thresholds are never counted";
    }
  }
  // An answer with no target entries yields an empty list and a count of zero.
  rig.Answer(Hex("68 05 00 DA 01 00 00 16"));
  rig.Worker->SetTabIndex(1);
  rig.Run(cmdData);
  ASSERT_TRUE(rig.Win.WaitFor(MessegesTarget));
  EXPECT_TRUE(rig.Win.Targets().empty());
  EXPECT_EQ(rig.State.TargetCount, 0);
}

// Answers cut anywhere, answers of no known kind and noise without an end byte: every command ends
// with "no answer" and the next one runs; nothing hangs.
TEST(DirectWorker, CutOffAndGarbageAnswersEndTheCommandAndTheLinkGoesOn) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  struct Case {
    int32_t Command;
    int32_t Step;
    int32_t Tab;
    Bytes Answer;
  };
  // The reference answers are fetched before any command runs, so only the scripted cut-off
  // versions reach the worker.
  const Bytes dump = rig.SimAnswer(DirectFrame(0xDD, {}));
  const Bytes targets = rig.SimAnswer(DirectFrame(0xDA, {0x01, 0x20}));
  const Bytes param = rig.SimAnswer(ParamReadFrame(3));
  const Bytes write = rig.SimAnswer(DirectFrame(0xDF, {0x04}));
  // 3000 bytes with no frame start and no end byte.
  Bytes noise(3000, 0x55);
  const std::vector<Case> cases = {
      {cmdData, 1, 0, Bytes(dump.begin(), dump.begin() + 3)},
      {cmdData, 1, 0, Bytes(dump.begin(), dump.begin() + 2000)},
      {cmdData, 1, 0, Bytes(dump.begin(), dump.end() - 2)},
      {cmdData, 1, 1, Bytes(targets.begin(), targets.begin() + 12)},
      {cmdData, 1, 1, Bytes(targets.begin(), targets.end() - 1)},
      {cmdData, 1, 0, Hex("68 04 04 68 08 01 C5 00 CE 16")},  // no data code
      {cmdParam, 3, 0, Bytes(param.begin(), param.begin() + 7)},
      {cmdParam, 3, 0, Hex("68 04 04 68 08 01 D0 00 D9 16")},  // no value for the step
      {cmdParam, 3, 0, noise},
      {cmdSaveToEEProm, 3, 0, Bytes(write.begin(), write.end() - 1)},
      {cmdSaveToEEProm, 3, 0, noise},
  };
  int errors = 0;
  // Each case waits for one more MessegesStatusErr than before and for the worker to be ready
  // again. It then drains the request, so one case cannot spill into the next.
  for (const auto& c : cases) {
    rig.State.ParamStep = c.Step;
    rig.Worker->SetTabIndex(c.Tab);
    rig.Answer(c.Answer);
    rig.Run(c.Command);
    ASSERT_TRUE(rig.Win.WaitFor(MessegesStatusErr, ++errors)) << c.Command << " / " << c.Answer.size();
    ASSERT_TRUE(rig.WaitReady());
    rig.Sent();
  }
  EXPECT_EQ(rig.Win.Count(MessegesDirect) + rig.Win.Count(MessegesTarget) + rig.Win.Count(MessegesReadParam),
            0);
  // The next read therefore repeats step 3.
  EXPECT_EQ(rig.State.ParamStep, 3) << "no value read, the step stays";
  // Then a sound answer is read as ever.
  rig.Run(cmdParam);
  ASSERT_TRUE(rig.Win.WaitFor(MessegesReadParam));
  EXPECT_DOUBLE_EQ(rig.Win.Messages().back().ParamValue, 0.5);
}

TEST(DirectWorker, NoAnswerIsReportedAndTheNextCommandRuns) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  // One silence for each of the three real commands. Command 0 sends no frame, so it consumes none
  // of them.
  for (int i = 0; i < 3; ++i) rig.Answer(std::nullopt);
  rig.State.ParamStep = 1;
  rig.Run(cmdParam);
  rig.Run(cmdData);
  rig.Run(cmdSaveToEEProm);
  rig.Run(0);  // does nothing
  ASSERT_TRUE(rig.Win.WaitFor(MessegesStatusErr, 3));
  EXPECT_TRUE(rig.WaitReady());
  EXPECT_EQ(rig.Win.Count(MessegesStatusOk), 0);
}

TEST(DirectWorker, AbortEndsTheSurveyWaitWithoutConnecting) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Start();
  rig.Answer(Hex("68 06 06"));  // a start, never an end
  rig.Run(cmdSurvey);
  EXPECT_EQ(rig.Sent(), DirectFrame(0xD0, {}));
  // The 700 ms sleep gives the worker time to be waiting for the end byte that never comes before
  // abort is set.
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  rig.State.ComAbort = true;
  const auto t0 = Clock::now();
  rig.Worker.reset();  // joins: returns only once the survey wait ended
  // The ten-second bound shows that abort ended the wait rather than a long timeout.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(10));
  EXPECT_EQ(rig.Win.Count(MessegesConnect), 0);
}

TEST(DirectWorker, DestroyingTheWorkerEndsAWaitForTheWindow) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  rig.Win.FHold = true;  // the window never confirms
  rig.Start();
  rig.Run(cmdSaveToEEProm);
  // The save is confirmed with MessegesStatusOk, and the window then holds it without ever calling
  // done.
  ASSERT_TRUE(rig.Win.WaitFor(MessegesStatusOk));
  rig.Worker.reset();  // must not hang on the unconfirmed message
  SUCCEED();
}

TEST(DirectWorker, APortLostUnderACommandEndsTheLoopWithItsError) {
  Rig rig;
  ASSERT_FALSE(rig.Path.empty());
  std::mutex lock;
  std::condition_variable cv;
  std::string failure;
  rig.State.NewComQueue();
  // Start is not used here, because this worker is built with a callback that receives the text of
  // a fatal port error.
  rig.Worker = std::make_unique<Work_comport>(false, rig.Path, 115200, rig.State, rig.Win.Poster(),
                                              [&](const std::string& text) {
                                                std::lock_guard<std::mutex> g(lock);
                                                failure = text;
                                                cv.notify_all();
                                              });
  // The responder is stopped and joined before the pair is closed, so it never polls a closed
  // master. The Rig destructor later skips the join because the thread is no longer joinable.
  rig.Stop = true;
  rig.Responder.join();
  rig.Pty.Close();  // the far end goes
  rig.Run(cmdSaveToEEProm);
  std::unique_lock<std::mutex> g(lock);
  // Up to 20 s is allowed for the write or read to fail and for the callback to report a non-empty
  // text.
  EXPECT_TRUE(cv.wait_for(g, std::chrono::seconds(20), [&] { return !failure.empty(); }));
  g.unlock();
  rig.Worker.reset();
}

}  // namespace
}  // namespace kavrin::monitor
