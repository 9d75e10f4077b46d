// The kernels of one kind that this machine can run, best first: chosen
// once, by the processor's features, at first use.
#ifndef KVO3_KERNEL_LIST_H
#define KVO3_KERNEL_LIST_H

#include <cstddef>

namespace kvo3 {

template <class Kernel, std::size_t N>
class kernel_list {
 public:
  void add(const Kernel& k) {
    if (count_ < N) kernels_[count_++] = &k;
  }
  std::size_t count() const { return count_; }
  // Kernel i, the last (portable) one for i past the end.
  const Kernel& at(std::size_t i) const { return *kernels_[i < count_ ? i : count_ - 1]; }
  const Kernel& best() const { return *kernels_[0]; }

 private:
  const Kernel* kernels_[N] = {};
  std::size_t count_ = 0;
};

}  // namespace kvo3

#endif
