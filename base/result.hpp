#pragma once
// Errors are values: every fallible call returns std::expected<T, LibError>. g++ 12 has no
// and_then/transform, so these macros give the early-return style used across the code base.
#include <expected>
#include <utility>

namespace tarnwick::base {

template <class T, class E>
using Result = std::expected<T, E>;

}  // namespace tarnwick::base

#define TW_CONCAT_INNER(a, b) a##b
#define TW_CONCAT(a, b) TW_CONCAT_INNER(a, b)

// Returns the error of `expr` (an expected) from the enclosing function.
#define TW_TRY(expr)                                                      \
  do {                                                                    \
    auto&& tw_try_r_ = (expr);                                            \
    if (!tw_try_r_) return std::unexpected(std::move(tw_try_r_).error()); \
  } while (0)

// `TW_TRY_ASSIGN(auto x, f());` declares/assigns the value or returns the error.
#define TW_TRY_ASSIGN(lhs, expr) TW_TRY_ASSIGN_IMPL(TW_CONCAT(tw_try_v_, __LINE__), lhs, expr)
#define TW_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                        \
  if (!tmp) return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)

// Coroutine forms (co_return).
#define TW_CO_TRY(expr)                                                      \
  do {                                                                       \
    auto&& tw_try_r_ = (expr);                                               \
    if (!tw_try_r_) co_return std::unexpected(std::move(tw_try_r_).error()); \
  } while (0)
#define TW_CO_TRY_ASSIGN(lhs, expr) TW_CO_TRY_ASSIGN_IMPL(TW_CONCAT(tw_try_v_, __LINE__), lhs, expr)
#define TW_CO_TRY_ASSIGN_IMPL(tmp, lhs, expr)                  \
  auto tmp = (expr);                                           \
  if (!tmp) co_return std::unexpected(std::move(tmp).error()); \
  lhs = std::move(*tmp)
