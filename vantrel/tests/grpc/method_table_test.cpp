// The method table against the services the proto files declare: every method
// of the three packages has exactly one row, under its path, of its kind, with
// its request and response types, and the table has no other rows.

#include <set>
#include <string>

#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

#include "admin.pb.h"
#include "grpc/method_table.hpp"
#include "navigation.pb.h"
#include "routing.pb.h"

namespace vantrel::rpc {
namespace {

TEST(MethodTable, HoldsEveryDeclaredMethodOnce) {
  const google::protobuf::FileDescriptor* files[] = {
      ::routing::LoadAreaRequest::descriptor()->file(),
      ::navigation::PingRequest::descriptor()->file(),
      ::admin::StartJobRequest::descriptor()->file(),
  };
  std::set<std::string> declared;
  for (const google::protobuf::FileDescriptor* file : files) {
    for (int s = 0; s < file->service_count(); ++s) {
      const google::protobuf::ServiceDescriptor& service = *file->service(s);
      for (int m = 0; m < service.method_count(); ++m) {
        const google::protobuf::MethodDescriptor& method = *service.method(m);
        const std::string path = "/" + service.full_name() + "/" + method.name();
        declared.insert(path);
        const MethodEntry* entry = find_method(path);
        ASSERT_NE(entry, nullptr) << path;
        EXPECT_EQ(entry->path, path);
        EXPECT_FALSE(method.client_streaming()) << path;
        EXPECT_EQ(entry->kind, method.server_streaming() ? MethodKind::ServerStream : MethodKind::Unary) << path;
        EXPECT_EQ(entry->unary != nullptr, entry->kind == MethodKind::Unary) << path;
        EXPECT_EQ(entry->stream != nullptr, entry->kind == MethodKind::ServerStream) << path;
        EXPECT_EQ(entry->request_type(), method.input_type()) << path;
        EXPECT_EQ(entry->response_type(), method.output_type()) << path;
      }
    }
  }
  EXPECT_EQ(declared.size(), 57u);
  EXPECT_EQ(method_table().size(), declared.size());
  for (const MethodEntry& entry : method_table()) EXPECT_TRUE(declared.contains(std::string(entry.path))) << entry.path;
}

}  // namespace
}  // namespace vantrel::rpc
