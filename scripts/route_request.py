#!/usr/bin/python3
"""Asks a running Vantrel for a route across the demo region (and pings it
first), through Python's gRPC client. Run it with Debian's Python, which has
the grpcio package that scripts/setup.sh installs:

    /usr/bin/python3 scripts/route_request.py [ADDRESS]

ADDRESS defaults to 127.0.0.1:50051.
"""

import glob
import os
import subprocess
import sys
import tempfile


def main():
    address = sys.argv[1] if len(sys.argv) > 1 else "127.0.0.1:50051"
    proto_dir = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "vantrel", "proto")
    with tempfile.TemporaryDirectory() as out:
        subprocess.run(
            ["protoc", "-I", proto_dir, "--python_out", out, "--grpc_python_out", out,
             "--plugin=protoc-gen-grpc_python=/usr/bin/grpc_python_plugin"]
            + sorted(glob.glob(os.path.join(proto_dir, "*.proto"))),
            check=True)
        sys.path.insert(0, out)
        import grpc
        import navigation_pb2
        import navigation_pb2_grpc
        import routing_pb2
        import routing_pb2_grpc

        channel = grpc.insecure_channel(address)
        grpc.channel_ready_future(channel).result(timeout=10)

        pong = navigation_pb2_grpc.PingServiceStub(channel).Ping(navigation_pb2.PingRequest(message="hello"))
        print(f"Ping: {pong.message!r} at {pong.timestamp}")

        request = routing_pb2.CalculateRouteByCoordinatesRequest(
            waypoints=[routing_pb2.LatLon(latitude=47.01, longitude=10.02),
                       routing_pb2.LatLon(latitude=47.11, longitude=10.17)],
            profile="ev-default")
        try:
            route = routing_pb2_grpc.RoutingServiceStub(channel).CalculateRouteByCoordinates(request, timeout=60)
        except grpc.RpcError as e:
            print(f"Route: {e.code().name}: {e.details()}")
            return 1
        print(f"Route: {route.message}")
        print(f"  {route.distance_m / 1000:.2f} km over {len(route.osm_node_ids)} nodes, "
              f"cost {route.cost:.0f}, climb {route.ascent_m:.0f} m, profile {route.profile}")
        return 0


if __name__ == "__main__":
    sys.exit(main())
