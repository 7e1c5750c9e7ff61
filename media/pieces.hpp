#pragma once
// Pieces of one picture (bands of rows) worked on by several cores at once.
#include <cstddef>
#include <functional>

namespace tarnwick::media {

// Runs piece(0) .. piece(n - 1), each once, on the calling thread and up to three helper
// threads, and returns when all have ended. The caller works too and waits only for pieces a
// helper has started, so it never waits on a helper busy elsewhere (nested calls included).
// Pieces must not throw.
void run_in_pieces(std::size_t n, const std::function<void(std::size_t)>& piece);

}  // namespace tarnwick::media
