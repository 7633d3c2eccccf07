// Unary calls per second through the service's dispatcher (generic service,
// call handed to the runtime, wire check, decode, operation, encode) against a
// minimal generated gRPC++ callback service answering inline on gRPC's own
// threads: the transport floor on this machine. Both serve the same Ping to the
// same clients in one run; the ratio is dispatcher / floor.

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/grpcpp.h>

#include "grpc/server.hpp"
#include "navigation.grpc.pb.h"
#include "runtime/runtime.hpp"
#include "services/service_set.hpp"

namespace {

constexpr int kClientThreads = 16;
constexpr int kCallsPerThread = 1500;

class Ping final : public vantrel::services::PingService {
public:
  vantrel::rpc::Unary<::navigation::PingResponse> ping(::navigation::PingRequest request,
                                                       vantrel::rpc::Metadata) override {
    ::navigation::PingResponse response;
    response.set_message("Pong: " + request.message());
    response.set_timestamp(1);
    co_return response;
  }
};

class GeneratedPing final : public ::navigation::PingService::CallbackService {
  grpc::ServerUnaryReactor* Ping(grpc::CallbackServerContext* context, const ::navigation::PingRequest* request,
                                 ::navigation::PingResponse* response) override {
    response->set_message("Pong: " + request->message());
    response->set_timestamp(1);
    auto* reactor = context->DefaultReactor();
    reactor->Finish(grpc::Status::OK);
    return reactor;
  }
};

// Calls per second from kClientThreads clients, each on its own channel.
double calls_per_second(int port) {
  std::vector<std::shared_ptr<grpc::Channel>> channels;
  for (int t = 0; t < kClientThreads; ++t) {
    grpc::ChannelArguments args;
    args.SetInt("grpc.channel_id", t);  // one connection per client
    channels.push_back(grpc::CreateCustomChannel(fmt::format("127.0.0.1:{}", port), grpc::InsecureChannelCredentials(), args));
  }
  std::atomic<int> failures{0};
  auto run = [&](int calls) {
    std::vector<std::jthread> clients;
    for (int t = 0; t < kClientThreads; ++t) {
      clients.emplace_back([&, t] {
        auto stub = ::navigation::PingService::NewStub(channels[t]);
        ::navigation::PingRequest request;
        request.set_message("bench");
        ::navigation::PingResponse response;
        for (int i = 0; i < calls; ++i) {
          grpc::ClientContext context;
          if (!stub->Ping(&context, request, &response).ok()) ++failures;
        }
      });
    }
  };
  run(100);  // connect and warm up
  const auto start = std::chrono::steady_clock::now();
  run(kCallsPerThread);
  const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failures.load() != 0) throw std::runtime_error("calls failed");
  return kClientThreads * kCallsPerThread / seconds;
}

double dispatcher_rate() {
  vantrel::runtime::Runtime runtime;
  vantrel::services::ServiceSet services;
  services.ping = std::make_shared<Ping>();
  auto server = vantrel::rpc::Server::start({.listen_address = "127.0.0.1:0"}, runtime, std::move(services));
  if (!server) throw std::runtime_error(server.error().message());
  const double rate = calls_per_second((*server)->port());
  (*server)->shutdown();
  return rate;
}

double generated_rate() {
  GeneratedPing service;
  grpc::ServerBuilder builder;
  int port = 0;
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  builder.RegisterService(&service);
  auto server = builder.BuildAndStart();
  const double rate = calls_per_second(port);
  server->Shutdown(std::chrono::system_clock::now());
  return rate;
}

void BM_UnaryCallsPerSecond(benchmark::State& state) {
  double dispatcher = 0;
  double generated = 0;
  for (auto _ : state) {
    // Whichever runs later gains from a warmer machine: alternate, keep the best of each.
    for (int round = 0; round < 2; ++round) {
      generated = std::max(generated, generated_rate());
      dispatcher = std::max(dispatcher, dispatcher_rate());
    }
  }
  state.counters["dispatcher_calls_per_s"] = dispatcher;
  state.counters["generated_calls_per_s"] = generated;
  state.counters["ratio"] = dispatcher / generated;  // aim: at least 0.8
}
BENCHMARK(BM_UnaryCallsPerSecond)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
