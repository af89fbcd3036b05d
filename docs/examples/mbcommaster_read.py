"""Reads the level of the simulated gauge through KavrinSrv's MBComMaster object and prints it.

  kavrin-gauge-sim --pty &               # prints the port, e.g. /dev/pts/7
  KavrinSrv &                            # the server, on its default local endpoint
  /usr/bin/python3 docs/examples/mbcommaster_read.py /dev/pts/7
  (installed: /usr/share/doc/kavrinsrv/examples/mbcommaster_read.py)

Run it with the system Python (/usr/bin/python3) and Debian's python3-grpcio and python3-grpc-tools (or
protoc with the gRPC Python plugin). The client is made from kavrinsrv.proto alone: the one of the source
tree, else the installed /usr/share/kavrin/proto/kavrinsrv.proto (or --proto PATH).
"""

import argparse
import os
import subprocess
import sys
import tempfile
import threading

import grpc

HERE = os.path.dirname(os.path.abspath(__file__))
# The proto in the source tree (docs/examples -> proto), then where the kavrinsrv package puts it, seen from
# the installed example (/usr/share/doc/kavrinsrv/examples -> /usr/share/kavrin/proto) and absolutely.
PROTO_PLACES = [os.path.join(HERE, "..", "..", "proto", "kavrinsrv.proto"),
                os.path.join(HERE, "..", "..", "..", "kavrin", "proto", "kavrinsrv.proto"),
                "/usr/share/kavrin/proto/kavrinsrv.proto"]


def find_proto():
    for place in PROTO_PLACES:
        if os.path.exists(place):
            return os.path.normpath(place)
    sys.exit("kavrinsrv.proto not found (looked at %s); give it with --proto PATH" % ", ".join(PROTO_PLACES))


def load_stubs(proto):
    """Makes the stubs in a temporary folder, imports them and removes the folder again."""
    sys.dont_write_bytecode = True
    folder, name = os.path.split(os.path.abspath(proto))
    with tempfile.TemporaryDirectory(prefix="kavrin-example-") as out:
        try:
            from grpc_tools import protoc  # python3-grpc-tools
            rc = protoc.main(["protoc", "-I" + folder,
                              "-I" + os.path.join(os.path.dirname(protoc.__file__), "_proto"),
                              "--python_out=" + out, "--grpc_python_out=" + out, name])
        except ImportError:
            rc = subprocess.call(["protoc", "-I" + folder, "--python_out=" + out, "--grpc_out=" + out,
                                  "--plugin=protoc-gen-grpc=/usr/bin/grpc_python_plugin", name])
        if rc != 0:
            sys.exit("cannot make the Python stubs of %s (needs python3-grpc-tools, or protoc with "
                     "/usr/bin/grpc_python_plugin)" % proto)
        sys.path.insert(0, out)
        import kavrinsrv_pb2
        import kavrinsrv_pb2_grpc
        sys.path.remove(out)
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
    parser.add_argument("--proto", help="kavrinsrv.proto (default: the tree's, else the installed one)")
    args = parser.parse_args()
    pb, rpc = load_stubs(args.proto or find_proto())
    M = pb.IMBComMaster

    endpoint = local_endpoint()
    stub = rpc.AutomationStub(grpc.insecure_channel(endpoint))
    # The stream is the session: keep reading it (here: events are not needed, only drained).
    stream = stub.OpenSession(pb.OpenSessionRequest(client_name="mbcommaster example", process_id=os.getpid()))
    try:
        sid = next(stream).opened.session_id
    except grpc.RpcError as e:
        sys.exit("no KavrinSrv answers at %s (start it: KavrinSrv &): %s" % (endpoint, e.details()))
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
