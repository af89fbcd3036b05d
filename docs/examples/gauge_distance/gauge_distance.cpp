// Reads the simulated gauge's distance through the server (docs/client.md):
//   kavrin-gauge-sim --pty                                    prints the port, e.g. /dev/pts/7
//   build/docs/examples/gauge_distance/gauge_distance /dev/pts/7
#include <QCoreApplication>
#include <QTimer>
#include <cstdio>

#include "client/com_transports.h"
#include "client/modbus_master.h"
#include "proto/kavrinsrv.pb.h"  // MBDataType, MBResult
using namespace kavrin::client;

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: gauge_distance PORT\n");
    return 2;
  }
  TRS485Transport link;
  TModbusMaster gauge;
  link.BeginUpdate();
  link.SetPort(argv[1]);
  link.SetSpeed(cts9600);
  link.EndUpdate();
  gauge.SetTransport(&link);
  QObject::connect(&gauge, &TModbusMaster::OnExchange,
                   [&](QObject*, int, int, int, const kavrin::TVariant& v, int result) {
                     // One value (count 1) comes as a scalar, several as an array.
                     if (result == kavrinsrv::mbcOK)
                       std::printf("distance %.3f m\n", v.ToDouble());
                     else
                       std::printf("result %d\n", result);
                     app.exit(result == kavrinsrv::mbcOK ? 0 : 1);
                   });
  QObject::connect(&link, &TRS485Transport::OnChangeConnected, [&](QObject*, bool up) {
    if (up) {
      gauge.ReadInputRegs(1, 0, 49210, kavrin::TVariant(int32_t{kavrinsrv::dtSingle}), 1);
    } else {
      std::fprintf(stderr, "the link to %s could not be opened\n", argv[1]);
      app.exit(1);
    }
  });
  // With no server running and none registered nothing ever answers: give up after a while.
  QTimer::singleShot(10000, &app, [&] {
    std::fprintf(stderr,
                 "no answer within 10 s: is KavrinSrv running, or registered (KavrinSrv /RegServer)?\n");
    app.exit(1);
  });
  link.SetLiveChannel(true);  // the server is the running one, or the registered program started
  return app.exec();
}
