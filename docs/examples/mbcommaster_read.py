"""Reads the level of the simulated gauge through KavrinSrv's MBComMaster object and prints it.

  kavrin-gauge-sim --pty                 # prints the port, e.g. /dev/pts/7
  KavrinSrv &                            # the server, on its default local endpoint
  /usr/bin/python3 docs/examples/mbcommaster_read.py /dev/pts/7

Needs python3-grpcio and protoc with the gRPC Python plugin (or python3-grpc-tools); the client is
made from proto/kavrinsrv.proto alone.
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))


def load_stubs(proto):
    out = tempfile.mkdtemp(prefix="kavrin-example-")
    folder, name = os.path.split(os.path.abspath(proto))
    subprocess.run(["protoc", "-I" + folder, "--python_out=" + out, "--grpc_out=" + out,
                    "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", name], check=True)
    sys.path.insert(0, out)
    import kavrinsrv_pb2
    import kavrinsrv_pb2_grpc
    return kavrinsrv_pb2, kavrinsrv_pb2_grpc


def drain(stream):
    try:
        for _ in stream:
            pass
    except grpc.RpcError:
        pass  # the session ended


def local_endpoint():
    if os.environ.get("KAVRIN_ENDPOINT"):
        return os.environ["KAVRIN_ENDPOINT"]
    if os.environ.get("XDG_RUNTIME_DIR"):
        return "unix:" + os.path.join(os.environ["XDG_RUNTIME_DIR"], "kavrinsrv.sock")
    return "unix:/tmp/kavrinsrv-%d/kavrinsrv.sock" % os.getuid()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("port", help="serial port of the gauge, e.g. /dev/pts/7")
    parser.add_argument("--speed", type=int, default=9600)
    parser.add_argument("--proto", default=os.path.join(HERE, "..", "..", "proto", "kavrinsrv.proto"))
    args = parser.parse_args()
    pb, rpc = load_stubs(args.proto)
    M = pb.IMBComMaster

    stub = rpc.AutomationStub(grpc.insecure_channel(local_endpoint()))
    # The stream is the session: keep reading it (here: events are not needed, only drained).
    stream = stub.OpenSession(pb.OpenSessionRequest(client_name="mbcommaster example", process_id=os.getpid()))
    sid = next(stream).opened.session_id
    threading.Thread(target=drain, args=(stream,), daemon=True).start()

    def invoke(obj, dispid, kind, *values):
        r = stub.Invoke(pb.InvokeRequest(session_id=sid, object=obj, dispid=dispid, kind=kind, args=values))
        if r.HasField("error"):
            sys.exit("KavrinSrv: " + r.error.description)
        return r

    obj = stub.CreateObject(pb.CreateObjectRequest(session_id=sid, prog_id="KavrinSrv.MBComMaster")).object
    invoke(obj, M.ComPort, pb.INVOKE_PROPERTY_PUT, pb.Variant(str=args.port))
    invoke(obj, M.ComSpeed, pb.INVOKE_PROPERTY_PUT, pb.Variant(i4=args.speed))
    invoke(obj, M.Connected, pb.INVOKE_PROPERTY_PUT, pb.Variant(boolean=True))
    if not invoke(obj, M.Connected, pb.INVOKE_PROPERTY_GET).result.boolean:
        sys.exit("cannot open " + args.port)
    # ReadInputRegsWait(QID, RegAddres, DataType, DataCount, out RetValue, out Result):
    # input register 49212 holds the level in metres as a float (data type 4) over two registers.
    r = invoke(obj, M.ReadInputRegsWait, pb.INVOKE_METHOD, pb.Variant(i4=1), pb.Variant(i4=49212),
               pb.Variant(i4=pb.dtSingle), pb.Variant(i4=1))
    value, result = r.args[4], r.args[5].i4
    if result != pb.mbcOK:
        sys.exit("the gauge did not answer: %s" % pb.MBResult.Name(result))
    print("Level: %.3f m" % value.r4)
    stub.Release(pb.ReleaseRequest(session_id=sid, object=obj))
    stream.cancel()


if __name__ == "__main__":
    main()
