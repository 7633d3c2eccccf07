#pragma once
// navigation.NavigationService: the car's current destination, kept in
// RuntimeState and written to the navigation state file after every change so
// that it survives a restart. Each change also prints one line on standard
// output (not a log event). A destination whose coordinates are not finite
// numbers is refused, as the file could not hold it.

#include <string>
#include <string_view>

#include <boost/asio/thread_pool.hpp>

#include "navigation/runtime_state.hpp"
#include "services/navigation_service.hpp"

namespace vantrel::services {

// "Destination set: {name} ({latitude}, {longitude})": the numbers in their
// shortest round-trip form without exponent, a whole number without ".0".
std::string destination_set_line(std::string_view name, double latitude, double longitude);

class NavigationServiceImpl final : public NavigationService {
public:
  // The state file is written on `blocking_pool`; calls do not wait for the disk.
  NavigationServiceImpl(RuntimeState state, boost::asio::thread_pool& blocking_pool);

  // Never a status: without a destination, the flag is false, no point, no name.
  rpc::Unary<::navigation::GetDestinationResponse> get_destination(::navigation::GetDestinationRequest request,
                                                                   rpc::Metadata metadata) override;
  // Stores the point and the name exactly as sent; a request without a point is
  // refused (invalid-argument) and changes nothing.
  rpc::Unary<::navigation::SetDestinationResponse> set_destination(::navigation::SetDestinationRequest request,
                                                                   rpc::Metadata metadata) override;
  // Succeeds also when no destination was set; the state file is written either way.
  rpc::Unary<::navigation::ClearDestinationResponse> clear_destination(::navigation::ClearDestinationRequest request,
                                                                       rpc::Metadata metadata) override;

private:
  void persist();

  RuntimeState state_;
  boost::asio::thread_pool& blocking_pool_;
};

}  // namespace vantrel::services
