#pragma once
// The URLs a login token's claims name, for the token exchange: a primary
// source of URLs when it has any, else the claim's texts that are URLs.

#include <string>
#include <vector>

namespace vossel::grpc {

// `primary` in order when it holds at least one entry. Otherwise each text of
// `secondary` that parses as a URL, as the parser normalises it, in order;
// texts that do not parse are skipped, so the list may be empty.
std::vector<std::string> urls_from_claim_texts(const std::vector<std::string>& primary,
                                               const std::vector<std::string>& secondary);

}  // namespace vossel::grpc
