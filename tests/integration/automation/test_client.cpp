// An automation client process for the tests: one link, one master and one periodic read of the
// request counter register of the test slave, through the client library.
//
//   kavrin_automation_test_client --endpoint E --port P --qid Q [--period ms] [--count N] [--seconds S]
// Prints "LINK <id>" when the link is up, "EV <qid> <value> <result>" per OnExchange, and finally
// "DONE <events> gaps=<n>" (after N events or S seconds; with neither it runs until killed).
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <iostream>
#include <mutex>
#include <string>

#include "platform/automation/client.h"
#include "server/transports/com_transport.h"
#include "tests/support/property_arrays.h"

using namespace kavrin;
using namespace kavrin::automation;

int main(int argc, char** argv) {
  std::string endpoint, port;
  int qid = 1, period = 50, count = 0, seconds = 0;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string a = argv[i], v = argv[i + 1];
    if (a == "--endpoint")
      endpoint = v;
    else if (a == "--port")
      port = v;
    else if (a == "--qid")
      qid = std::stoi(v);
    else if (a == "--period")
      period = std::stoi(v);
    else if (a == "--count")
      count = std::stoi(v);
    else if (a == "--seconds")
      seconds = std::stoi(v);
  }
  try {
    auto conn = TClientConnection::ConnectRunning(endpoint);
    std::mutex m;
    std::condition_variable cv;
    int linkId = -2, events = 0;
    TAnyTransportClient tr(conn);
    tr.RegisterProcess(static_cast<uint32_t>(getpid()));
    tr.OnStateChanged([&](int32_t, int32_t state, int32_t id) {
      std::lock_guard<std::mutex> g(m);
      linkId = state == 1 ? id : -1;
      cv.notify_all();
    });
    tr.SetProps(test::Rs232Props({.Port = port, .Speed = ts19200, .ByteTimeoutMs = 5}));
    tr.SetConnected(true);
    {
      std::unique_lock<std::mutex> l(m);
      if (!cv.wait_for(l, std::chrono::seconds(10), [&] { return linkId != -2; }) || linkId < 0) {
        std::cout << "NOLINK" << std::endl;
        return 1;
      }
      std::cout << "LINK " << linkId << std::endl;
    }
    TAnyMasterClient ma(conn);
    ma.RegisterProcess(static_cast<uint32_t>(getpid()));
    ma.OnExchange([&](const TVariant& v) {
      const TVariant& value = v[4];
      int32_t x =
          value.IsArray() ? value[value.LowBound()].ToInt32() : (value.IsEmpty() ? -1 : value.ToInt32());
      std::lock_guard<std::mutex> g(m);
      std::printf("EV %d %d %d\n", v[1].ToInt32(), x, v[5].ToInt32());
      std::fflush(stdout);
      ++events;
      cv.notify_all();
    });
    ma.SetProps(test::ModbusMasterProps({.Addr = 5, .AdjustToWord = true}));
    ma.SetTransportID(linkId);
    ma.AddTask(test::ModbusTaskProps("read-holding", {"200", "1", "u16"}, qid, period));
    {
      std::unique_lock<std::mutex> l(m);
      if (count > 0)
        cv.wait_for(l, std::chrono::seconds(60 + count * period / 100), [&] { return events >= count; });
      else if (seconds > 0)
        cv.wait_for(l, std::chrono::seconds(seconds), [] { return false; });
      else
        cv.wait(l, [] { return false; });
    }
    ma.FreeTask(qid);
    ma.Release();
    tr.SetConnected(false);
    tr.Release();
    int n;
    {
      std::lock_guard<std::mutex> g(m);
      n = events;
    }
    std::cout << "DONE " << n << " gaps=" << conn->EventGaps() << std::endl;
    return 0;
  } catch (const std::exception& e) {
    std::cout << "ERROR " << e.what() << std::endl;
    return 1;
  }
}
