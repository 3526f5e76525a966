// Names the planners write into plans and read back elsewhere: the output
// names of relation-predicate lookups and the params entries and
// placeholders a plan refers to. Every writer and reader uses these.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace varnel::markers {

// A relation predicate's lookup is "__rp<i>__<relation>" (i counted over the
// whole condition); a nested relation's lookup inside it is
// "__rn<j>__<relation>" (j counted within the predicate).
std::string relation_predicate_as(std::size_t i, std::string_view relation);
std::string nested_relation_as(std::size_t j, std::string_view relation);

// Whether a lookup's output name is a relation predicate's: such a lookup
// only tests the related documents, it fetches nothing.
bool is_relation_predicate_as(std::string_view as);

// "comments" for "__rn0__comments"; nothing for a name without the marker.
std::optional<std::string_view> nested_relation_name(std::string_view as);

// References to params entries a query plan adds ("@" and the entry name):
// the owner and row conditions, the limit of a single-document read and the
// window of a paged read.
inline constexpr std::string_view kOwnerRef = "@__core_owner__";
inline constexpr std::string_view kOneLimitRef = "@__core_one_limit__";
inline constexpr std::string_view kPageSkipRef = "@__core_page_skip__";
inline constexpr std::string_view kPageLimitRef = "@__core_page_limit__";

// What phase 2 of a two-phase plan holds in place of the ids phase 1
// returned; the Host replaces it by that list.
inline constexpr std::string_view kPhase1Ids = "{{phase1.ids}}";

}  // namespace varnel::markers
