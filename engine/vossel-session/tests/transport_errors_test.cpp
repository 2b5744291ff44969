/*
 * Feeds transport errors of different kinds through storage_error_from_transport and checks the
 * resulting kind, text and trace. A row makes an error, the loop adds a frame to it, and the trace
 * afterwards tells whether the error was carried over or built anew.
 */
#include "vossel/session/transport_errors.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>

namespace vossel::session {
namespace {

namespace es = error_set;

TEST(TransportErrors, ConvertByKind) {
  storage::Address address;
  address.hash.fill(0x11);
  address.tail.fill(0x22);
  // A byte prints as two hex digits: 32 bytes of 0x11 give 64 ones, and the tail's 0x22 bytes give
  // 32 twos.
  const std::string address_text = "Address not found: " + std::string(64, '1') + "-" + std::string(32, '2');
  struct Case {
    std::function<es::TransportError()> make;
    // Index of the kind within its set, so a reordering of either set fails here too. Several rows
    // share storage position 2, since kinds without a branch of their own become NotConnected.
    std::size_t transport_position;
    std::size_t storage_position;
    std::string display;
    bool keeps_trace;
  };
  const Case cases[] = {
      {[] { return es::TransportError::make(es::Disconnected{}); }, 0, 3, "Disconnected from server", false},
      {[] { return es::TransportError::make(es::SlowDown{}); }, 1, 4, "Store overloaded, slow down", false},
      {[] { return es::TransportError::make(es::NotAuthorized{}); }, 2, 10, "Not authorized to access repository",
       true},
      {[] { return es::TransportError::make(es::NotAuthenticated{}); }, 3, 9, "Not authenticated", true},
      {[] { return es::TransportError::make(es::Maintenance{}); }, 4, 2,
       "Not connected to remote: Server is in maintenance mode", false},
      {[] { return es::TransportError::make(es::NotFound{}); }, 5, 0, address_text, false},
      {[] { return es::TransportError::make(es::AddressNotFound{}); }, 6, 0, address_text, false},
      {[] { return es::TransportError::make(es::NoRemote{}); }, 7, 2, "Not connected to remote: No remote configured",
       false},
      {[] { return es::TransportError::make(es::NotSupported{"copy"}); }, 8, 2,
       "Not connected to remote: Operation not supported: copy", false},
      {[] { return es::TransportError::make(es::Oversized{"put"}); }, 9, 2, "Not connected to remote: Oversized: put",
       false},
      {[] { return es::TransportError::internal("stream reset").context("fetching"); }, 10, 2,
       "Not connected to remote: transport frame: stream reset", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.display);
    es::TransportError transport = c.make();
    ASSERT_EQ(transport.value().index(), c.transport_position);
    // Adds a second frame to the one from make(), so a trace that is kept has two. In the last row
    // this newer frame is the one shown before the message, instead of "fetching".
    transport.push_frame(es::Location::with_context("transport frame"));
    const es::StorageError converted = storage_error_from_transport(std::move(transport), address);
    EXPECT_EQ(converted.value().index(), c.storage_position);
    EXPECT_EQ(converted.display(), c.display);
    if (c.keeps_trace) {
      ASSERT_EQ(converted.trace().locations.size(), 2u);
      EXPECT_EQ(*converted.trace().locations[1].context, "transport frame");
    } else {
      ASSERT_EQ(converted.trace().locations.size(), 1u);
      EXPECT_EQ(converted.trace().locations[0].context, nullptr);
      // The call passes no location, so the default applies and the new trace starts at the
      // caller, in this test, not inside the conversion.
      EXPECT_NE(std::string(converted.trace().locations[0].file).find("transport_errors_test"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace vossel::session
