// The stand-in's kernel launch: what `kernel<<<grid, block, 0, 0>>>(args...)` does on the GPU.
#pragma once

#include <cuda_runtime.h>

#include <array>
#include <cstdint>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace standin {

// A pointer among a kernel's arguments: its position in the parameter list (from 1) and value.
struct PointerArgument {
  unsigned position;
  const void* value;
};

// Runs `run(ctx)` once per CUDA thread of the grid, or refuses the launch (last error set,
// nothing run) when the shape or the kernel's static shared memory exceeds the device limits.
// Returns when every block has finished: the default stream's order comes for free. The
// __shared__ arrays of `kernel` are found in the program's symbol table at its first launch;
// each block starts with them filled with the bits 0x7FC0DEAD, a quiet NaN as a float, so a
// read before the first write shows. `stated_shared_bytes` is what the kernel's
// STATIC_SHARED_BYTES states (static_shared_bytes); arrays that hold anything else, or that
// cannot be found, end the process with a message.
// A kernel reaches device memory only, as a GPU without access to pageable host memory does:
// a pointer argument that is neither null, nor in a device block (one past its end included),
// nor in a __constant__ variable refuses the launch as a sticky cudaErrorIllegalAddress, with
// one line on standard error that names the kernel and the argument.
void launch(dim3 grid, dim3 block, size_t stated_shared_bytes, void (*run)(const void* ctx),
            const void* ctx, const void* kernel = nullptr,
            const PointerArgument* pointers = nullptr, size_t pointer_count = 0);

// Static shared memory is a property of the compiled kernel on the GPU; here the launch finds
// it by itself. A kernel may state its total once as well, and the launch checks the two agree:
// a __shared__ array that the lookup cannot see (one in a function the kernel calls) then
// stops the program instead of going unpoisoned and uncounted.
bool register_static_shared(const void* kernel, size_t bytes);
// The bytes `kernel` states, or SIZE_MAX when it states nothing.
size_t static_shared_bytes(const void* kernel);

// The order in which the threads of every block of shape `block` run between barriers: the
// linear thread index at each position. CORVANE_STANDIN_THREAD_ORDER chooses it for the whole
// process: forward (the default), reverse, or shuffle:SEED (a fixed permutation per seed and
// block shape). Index order hides any race in which a lower thread writes what a higher one
// reads without a barrier; the others expose it. An unrecognised value ends the process with
// a message on standard error and exit status 1.
std::vector<unsigned> thread_order(dim3 block);

template <typename T>
constexpr bool is_data_pointer =
    std::is_pointer_v<T> && !std::is_function_v<std::remove_pointer_t<T>>;

template <typename T>
void note_pointer(const T& value, unsigned position, PointerArgument*& next) {
  if constexpr (is_data_pointer<T>)
    *next++ = PointerArgument{position,
                              reinterpret_cast<const void*>(reinterpret_cast<uintptr_t>(value))};
}

// The pointer-typed parameters among `args`, in order.
template <typename... P, size_t... I>
std::array<PointerArgument, (size_t{0} + ... + is_data_pointer<P>)> pointer_arguments(
    const std::tuple<P...>& args, std::index_sequence<I...>) {
  std::array<PointerArgument, (size_t{0} + ... + is_data_pointer<P>)> pointers{};
  [[maybe_unused]] PointerArgument* next = pointers.data();
  (note_pointer(std::get<I>(args), static_cast<unsigned>(I + 1), next), ...);
  return pointers;
}

template <typename... P, typename... A>
void launch_kernel(void (*kernel)(P...), dim3 grid, dim3 block, A... args) {
  struct Call {
    void (*kernel)(P...);
    std::tuple<P...> args;
  };
  const Call call{kernel, std::tuple<P...>(args...)};
  const auto pointers = pointer_arguments(call.args, std::index_sequence_for<P...>());
  launch(
      grid, block, static_shared_bytes(reinterpret_cast<const void*>(kernel)),
      [](const void* ctx) {
        const Call& c = *static_cast<const Call*>(ctx);
        std::apply(c.kernel, c.args);
      },
      &call, reinterpret_cast<const void*>(kernel), pointers.data(), pointers.size());
}

}  // namespace standin

#define STANDIN_CONCAT2(a, b) a##b
#define STANDIN_CONCAT(a, b) STANDIN_CONCAT2(a, b)
// States how many bytes of __shared__ arrays the kernel (the variadic argument, so that a
// template instance with commas fits) holds; the cpu build checks it against those it finds.
#define STATIC_SHARED_BYTES(bytes, ...)                                                    \
  [[maybe_unused]] static const bool STANDIN_CONCAT(static_shared_registered_, __LINE__) = \
      ::standin::register_static_shared(reinterpret_cast<const void*>(&__VA_ARGS__), (bytes))
