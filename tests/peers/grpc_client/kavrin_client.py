"""A KavrinSrv automation client in Python built from proto/kavrinsrv.proto alone.

The stubs are generated at run time into a temporary folder (grpc_tools, else protoc with the gRPC
Python plugin), so nothing but the type library is shared with the server.
"""

import importlib
import os
import queue
import shutil
import subprocess
import sys
import tempfile
import threading

import grpc

_pb = None
_rpc = None


def load_stubs(proto_path):
    """Generates and imports kavrinsrv_pb2 / kavrinsrv_pb2_grpc; returns (pb2, pb2_grpc)."""
    global _pb, _rpc
    if _pb is not None:
        return _pb, _rpc
    out = tempfile.mkdtemp(prefix="kavrin-py-stubs-")
    src_dir, name = os.path.split(os.path.abspath(proto_path))
    try:
        from grpc_tools import protoc  # python3-grpc-tools
        import pkg_resources  # noqa: F401  (grpc_tools needs its bundled well-known types)
        include = os.path.join(os.path.dirname(protoc.__file__), "_proto")
        rc = protoc.main(["protoc", "-I" + src_dir, "-I" + include, "--python_out=" + out,
                          "--grpc_python_out=" + out, name])
    except ImportError:
        plugin = shutil.which("grpc_python_plugin") or "/usr/bin/grpc_python_plugin"
        rc = subprocess.call(["protoc", "-I" + src_dir, "--python_out=" + out, "--grpc_out=" + out,
                              "--plugin=protoc-gen-grpc=" + plugin, name])
    if rc != 0:
        raise RuntimeError("cannot generate the Python stubs of " + proto_path)
    sys.path.insert(0, out)
    _pb = importlib.import_module("kavrinsrv_pb2")
    _rpc = importlib.import_module("kavrinsrv_pb2_grpc")
    return _pb, _rpc


def guid_of(message_class):
    return message_class.DESCRIPTOR.GetOptions().Extensions[_pb.guid]


# ---- values ----

def to_wire(value, out=None):
    """Python value -> Variant: None empty, bool boolean, int i4/i8, float r8, str, list/tuple 1-D array
    of variants with lower bound 0."""
    v = out if out is not None else _pb.Variant()
    if value is None:
        v.empty = True
    elif isinstance(value, bool):
        v.boolean = value
    elif isinstance(value, int):
        if -2**31 <= value < 2**31:
            v.i4 = value
        else:
            v.i8 = value
    elif isinstance(value, float):
        v.r8 = value
    elif isinstance(value, str):
        v.str = value
    elif isinstance(value, (list, tuple)):
        v.array.element_type = 12
        b = v.array.bounds.add()
        b.lower = 0
        b.count = len(value)
        for item in value:
            to_wire(item, v.array.elements.add())
    elif isinstance(value, _pb.Variant):
        v.CopyFrom(value)
    else:
        raise TypeError("no variant for %r" % (value,))
    return v


def from_wire(v):
    """Variant -> Python value; 1-D arrays become lists (lower bound dropped), 2-D lists of columns."""
    kind = v.WhichOneof("value")
    if kind in (None, "empty"):
        return None
    if kind == "null":
        return "<null>"
    if kind == "array":
        items = [from_wire(e) for e in v.array.elements]
        if len(v.array.bounds) == 2:
            n = v.array.bounds[0].count
            return [items[i:i + n] for i in range(0, len(items), n)]
        return items
    return getattr(v, kind)


class AutomationError(Exception):
    def __init__(self, error):
        super().__init__(error.description)
        self.hresult = error.hresult & 0xFFFFFFFF
        self.source = error.source
        self.description = error.description


# ---- session and objects ----

class Session:
    """One session: its events are collected in self.events (a queue of (object, dispid, args, seq))."""

    def __init__(self, target, credentials=None, token=None, name="python client"):
        pb = _pb
        self.metadata = [("authorization", "Bearer " + token)] if token else None
        if credentials is None:
            self.channel = grpc.insecure_channel(target)
        else:
            self.channel = grpc.secure_channel(target, credentials)
        self.stub = _rpc.AutomationStub(self.channel)
        self.stream = self.stub.OpenSession(
            pb.OpenSessionRequest(client_name=name, process_id=os.getpid()), metadata=self.metadata)
        first = next(self.stream)
        self.id = first.opened.session_id
        self.events = queue.Queue()
        self.ended = threading.Event()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        try:
            for msg in self.stream:
                if msg.WhichOneof("kind") == "event":
                    e = msg.event
                    self.events.put((e.object, e.dispid, [from_wire(a) for a in e.args], e.sequence))
        except grpc.RpcError:
            pass
        finally:
            self.ended.set()

    def close(self):
        self.stream.cancel()
        self.channel.close()

    def create(self, clsid=None, prog_id=None):
        r = self.stub.CreateObject(_pb.CreateObjectRequest(session_id=self.id, clsid=clsid or "",
                                                           prog_id=prog_id or ""), metadata=self.metadata)
        if r.HasField("error"):
            raise AutomationError(r.error)
        return AutoObject(self, r.object)


class AutoObject:
    def __init__(self, session, handle):
        self.session = session
        self.handle = handle

    def invoke(self, dispid, kind, args=(), iid=""):
        """Returns (result, args after the call)."""
        s = self.session
        req = _pb.InvokeRequest(session_id=s.id, object=self.handle, dispid=dispid, kind=kind, iid=iid)
        for a in args:
            to_wire(a, req.args.add())
        r = s.stub.Invoke(req, metadata=s.metadata)
        if r.HasField("error"):
            raise AutomationError(r.error)
        return from_wire(r.result), [from_wire(a) for a in r.args]

    def call(self, dispid, *args, iid=""):
        return self.invoke(dispid, _pb.INVOKE_METHOD, args, iid)

    def get(self, dispid):
        return self.invoke(dispid, _pb.INVOKE_PROPERTY_GET)[0]

    def put(self, dispid, value):
        self.invoke(dispid, _pb.INVOKE_PROPERTY_PUT, [value])

    def advise(self):
        s = self.session
        r = s.stub.Advise(_pb.AdviseRequest(session_id=s.id, object=self.handle), metadata=s.metadata)
        if r.HasField("error"):
            raise AutomationError(r.error)
        return r.cookie

    def release(self):
        s = self.session
        r = s.stub.Release(_pb.ReleaseRequest(session_id=s.id, object=self.handle), metadata=s.metadata)
        if r.HasField("error"):
            raise AutomationError(r.error)
