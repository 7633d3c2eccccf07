"""Smoke calls from Python's grpcio against a running server with the fake
services of grpc_dispatcher_test.cpp: a second gRPC implementation reads the
wire the same way.

Usage: grpc_python_client.py PROTO_DIR PORT WORK_DIR
"""

import glob
import os
import subprocess
import sys


def main():
    proto_dir, port, work_dir = sys.argv[1], sys.argv[2], sys.argv[3]
    subprocess.run(
        ["protoc", "-I", proto_dir, "--python_out", work_dir, "--grpc_python_out", work_dir,
         "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"]
        + sorted(glob.glob(os.path.join(proto_dir, "*.proto"))),
        check=True)
    sys.path.insert(0, work_dir)

    import grpc
    import navigation_pb2
    import navigation_pb2_grpc

    channel = grpc.insecure_channel(f"127.0.0.1:{port}")
    grpc.channel_ready_future(channel).result(timeout=10)
    raw = lambda path: channel.unary_unary(path)  # bytes in, bytes out
    failures = []

    def check(name, got, want):
        if got != want:
            failures.append(f"{name}: got {got!r}, want {want!r}")

    def status_of(call):
        try:
            call()
        except grpc.RpcError as e:
            return e.code(), e.details() or ""
        return grpc.StatusCode.OK, ""

    ping = navigation_pb2_grpc.PingServiceStub(channel)
    check("ping", ping.Ping(navigation_pb2.PingRequest(message="abc")).message, "Pong: abc")
    check("ping status", status_of(lambda: ping.Ping(navigation_pb2.PingRequest(message="status"))),
          (grpc.StatusCode.NOT_FOUND, "100% gone é"))
    check("ping query string", raw("/navigation.PingService/Ping?x=1")(bytes.fromhex("0a026869")),
          bytes.fromhex("0a08") + b"Pong: hi" + bytes.fromhex("1007"))
    check("wrong case", status_of(lambda: raw("/navigation.PingService/ping")(b"")),
          (grpc.StatusCode.UNIMPLEMENTED, ""))
    no_message = channel.stream_stream("/navigation.PingService/Ping")
    check("missing message", status_of(lambda: next(no_message(iter([])))),
          (grpc.StatusCode.INTERNAL, "Missing request message."))
    check("bad UTF-8",
          status_of(lambda: raw("/routing.RoutingRuntimeService/CalculateRouteV2")(bytes.fromhex("12041a02fffe"))),
          (grpc.StatusCode.INTERNAL,
           "failed to decode Protobuf message: RouteWaypoint.label: CalculateRouteV2Request.waypoints: "
           "invalid string value: data is not UTF-8 encoded"))
    upload = b"\x22" + bytes([0xfc, 0xff, 0xff, 0x01]) + b"g" * 4194300  # 4,194,305 bytes
    check("oversize", status_of(lambda: raw("/admin.AdminService/UploadGraphArtifact")(upload)),
          (grpc.StatusCode.OUT_OF_RANGE,
           "Error, message length too large: found 4194305 bytes, the limit is: 4194304 bytes"))

    raw("/routing.NavigationSessionService/SetRoutePlan")(bytes.fromhex("0a080a01732a01704801"))
    check("plan without the unknown field", raw("/routing.NavigationSessionService/GetRoutePlan")(bytes.fromhex("0a0173")),
          bytes.fromhex("08011206" "0a01732a0170"))

    gps = navigation_pb2_grpc.GpsServiceStub(channel)
    items = list(gps.StreamGps(navigation_pb2.StreamGpsRequest(update_interval_seconds=1)))
    check("stream speeds", [i.speed_kmh for i in items], [0.0, 1.0, 2.0])
    check("stream positions present", [i.HasField("position") for i in items], [True, True, True])
    received = []

    def two_then_status():
        for item in gps.StreamGps(navigation_pb2.StreamGpsRequest(update_interval_seconds=2)):
            received.append(item)

    check("stream status", status_of(two_then_status), (grpc.StatusCode.NOT_FOUND, "gone"))
    check("items before the status", len(received), 2)

    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
