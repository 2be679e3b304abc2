// Execution of a grid: blocks one after another, the threads of a block on
// user-space fibers that switch only at __syncthreads() and at their end.
//
// Fibers are made on first need and never freed: a fiber loops forever,
// running the kernel body for one thread after another, and parks in a pool
// between them, so stacks and contexts are reused by every later block and
// launch. A switch is a handful of register moves (x86-64) or swapcontext
// elsewhere.
#include "cuda_emu.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <sys/mman.h>
#include <unistd.h>

#if defined(__SANITIZE_ADDRESS__)
#define ZELKOR_EMU_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define ZELKOR_EMU_ASAN 1
#endif
#endif
#ifdef ZELKOR_EMU_ASAN
#include <sanitizer/common_interface_defs.h>
// The few functions every switch passes through are not instrumented: on the
// fiber stacks their redzones and shadow checks cost more than the kernel.
#define ZELKOR_EMU_SWITCH_PATH __attribute__((no_sanitize("address")))
#else
#define ZELKOR_EMU_SWITCH_PATH
#endif

// Our own switch keeps no shadow stack, so with shadow stacks enabled (and on
// other architectures, or when asked to) the switch goes through ucontext.
#if defined(__x86_64__) && !defined(ZELKOR_EMU_UCONTEXT) && !(defined(__CET__) && (__CET__ & 2))
#define ZELKOR_EMU_OWN_SWITCH 1
#else
#include <ucontext.h>
#endif

namespace emu {
namespace detail {

namespace {
// What the index variables read outside a kernel.
const Builtins hostBuiltins{{0, 0, 0}, {0, 0, 0}, dim3(), dim3()};
}  // namespace

const Builtins* current = &hostBuiltins;

}  // namespace detail
}  // namespace emu

namespace {

using emu::detail::Builtins;

#ifdef ZELKOR_EMU_ASAN
// Sanitizer frames are larger and carry redzones.
constexpr std::size_t kStackBytes = 256 * 1024;
#else
constexpr std::size_t kStackBytes = 64 * 1024;
#endif

#ifdef ZELKOR_EMU_OWN_SWITCH

// zelkor_emu_switch(save, next): pushes the callee-saved registers, stores
// the stack pointer in *save, continues on the stack next with the registers
// stored there. The floating-point control words are left alone (reloading
// them costs more than the rest of the switch): kernels never change the
// rounding mode. A new fiber's stack is laid out as if it had switched away
// just before zelkor_emu_start, which calls r13.
asm(R"(
    .pushsection .text
    .p2align 4
    .globl zelkor_emu_switch
    .hidden zelkor_emu_switch
    .type zelkor_emu_switch, @function
zelkor_emu_switch:
    pushq %rbp
    pushq %rbx
    pushq %r12
    pushq %r13
    pushq %r14
    pushq %r15
    movq %rsp, (%rdi)
    movq %rsi, %rsp
    popq %r15
    popq %r14
    popq %r13
    popq %r12
    popq %rbx
    popq %rbp
    ret
    .size zelkor_emu_switch, .-zelkor_emu_switch

    .p2align 4
    .globl zelkor_emu_start
    .hidden zelkor_emu_start
    .type zelkor_emu_start, @function
zelkor_emu_start:
    callq *%r13
    ud2
    .size zelkor_emu_start, .-zelkor_emu_start
    .popsection
)");

extern "C" void zelkor_emu_switch(void** save, void* next);
extern "C" void zelkor_emu_start();

struct Context {
    void* sp = nullptr;
};

void prepareContext(Context& context, char* stackLow, std::size_t stackSize, void (*entry)()) {
    // After the final ret of the switch the stack pointer is 16-byte aligned,
    // so the call in zelkor_emu_start enters entry with the usual alignment.
    auto* top = reinterpret_cast<std::uint64_t*>(
        reinterpret_cast<std::uintptr_t>(stackLow + stackSize) & ~std::uintptr_t(15));
    std::uint64_t* sp = top;
    *--sp = reinterpret_cast<std::uint64_t>(&zelkor_emu_start);
    *--sp = 0;                                      // rbp: ends frame-pointer walks
    *--sp = 0;                                      // rbx
    *--sp = 0;                                      // r12
    *--sp = reinterpret_cast<std::uint64_t>(entry); // r13
    *--sp = 0;                                      // r14
    *--sp = 0;                                      // r15
    context.sp = sp;
}

ZELKOR_EMU_SWITCH_PATH inline void jump(Context& from, Context& to) { zelkor_emu_switch(&from.sp, to.sp); }

#else  // ucontext

struct Context {
    ucontext_t uc;
};

void prepareContext(Context& context, char* stackLow, std::size_t stackSize, void (*entry)()) {
    if (getcontext(&context.uc) != 0) {
        std::perror("zelkor_cudaemu: getcontext");
        std::abort();
    }
    context.uc.uc_stack.ss_sp = stackLow;
    context.uc.uc_stack.ss_size = stackSize;
    context.uc.uc_link = nullptr;
    makecontext(&context.uc, entry, 0);
}

ZELKOR_EMU_SWITCH_PATH inline void jump(Context& from, Context& to) { swapcontext(&from.uc, &to.uc); }

#endif

struct Fiber {
    Context context;
    char* stackLow = nullptr;  // above a guard page
    std::size_t stackSize = 0;
    void* fakeStack = nullptr;  // the sanitizer's record of this stack while away
    std::size_t slot = 0;       // the thread of the block it runs
};

enum class SlotState : unsigned char { Fresh, AtBarrier, Done };

// One thread of the running block.
struct Slot {
    Builtins builtins;
    Fiber* fiber;  // while started and not done
    SlotState state;
};

// A block runs in passes over its threads in index order; a pass takes every
// live thread to its next barrier or to its end, so after a pass all live
// threads wait at a barrier and the next pass releases them. The running
// fiber always runs the thread at cursor, and when that thread stops it hands
// over to the fiber of the next live thread itself. A fiber whose thread ends
// goes on with the next thread when that one has not started, so a block
// without barriers runs on one fiber and one warm stack. The scheduler (the
// caller's stack) only starts a block and gets control back at its end.
//
// Plain arrays: the switch path is not instrumented under the sanitizer and
// so cannot inline instrumented container code.
constexpr std::size_t kMaxThreads = 1024;

struct Executor {
    Fiber* fibers[kMaxThreads];  // every fiber made so far, never freed
    std::size_t fiberCount = 0;
    Fiber* idle[kMaxThreads];  // last parked on top: its stack is warm
    std::size_t idleCount = 0;
    Slot slots[kMaxThreads];
    std::size_t threads = 0;  // of the running block
    std::size_t cursor = 0;
    std::size_t live = 0;
    Fiber scheduler;  // the caller's context; stack bounds as the sanitizer saw them
    bool leavingScheduler = false;
    Fiber* running = nullptr;
    const std::function<void()>* body = nullptr;
};

// Never destroyed: idle fibers stay parked in their loop until the process ends.
Executor& ex = *new Executor;

#ifdef ZELKOR_EMU_ASAN
__attribute__((noinline)) void arrivedFromScheduler(void* fakeStack) {
    const void* bottom = nullptr;
    std::size_t size = 0;
    __sanitizer_finish_switch_fiber(fakeStack, &bottom, &size);
    ex.scheduler.stackLow = static_cast<char*>(const_cast<void*>(bottom));
    ex.scheduler.stackSize = size;
}
#endif

// Tells the sanitizer which stack runs now; fakeStack is what it saved when
// this context left (null on a fiber's first entry).
ZELKOR_EMU_SWITCH_PATH inline void arrived(void* fakeStack) {
#ifdef ZELKOR_EMU_ASAN
    if (ex.leavingScheduler)
        arrivedFromScheduler(fakeStack);
    else
        __sanitizer_finish_switch_fiber(fakeStack, nullptr, nullptr);
#else
    (void)fakeStack;
#endif
    ex.leavingScheduler = false;
}

// Continues on to; returns when some context switches back to from.
ZELKOR_EMU_SWITCH_PATH void transfer(Fiber& from, Fiber& to) {
    const bool toScheduler = &to == &ex.scheduler;
    ex.running = toScheduler ? nullptr : &to;
    if (!toScheduler) emu::detail::current = &ex.slots[to.slot].builtins;
    ex.leavingScheduler = &from == &ex.scheduler;
#ifdef ZELKOR_EMU_ASAN
    __sanitizer_start_switch_fiber(&from.fakeStack, to.stackLow, to.stackSize);
#endif
    jump(from.context, to.context);
    arrived(from.fakeStack);
}

Fiber& idleFiber();

// Who runs after the thread before cursor stopped: the fiber of the next live
// thread, this pass or the next, or the scheduler once the block is done. A
// thread not started yet runs on spare when there is one.
ZELKOR_EMU_SWITCH_PATH Fiber& nextFiber(Fiber* spare) {
    if (ex.live == 0) return ex.scheduler;
    for (;;) {
        if (ex.cursor == ex.threads) ex.cursor = 0;  // every live thread is at a barrier
        Slot& slot = ex.slots[ex.cursor];
        if (slot.state == SlotState::Done) {
            ++ex.cursor;
            continue;
        }
        if (slot.fiber == nullptr) {
            slot.fiber = spare != nullptr ? spare : &idleFiber();
            slot.fiber->slot = ex.cursor;
        }
        return *slot.fiber;
    }
}

// The first transfer to a fiber enters here; transfer has made it the running one.
ZELKOR_EMU_SWITCH_PATH void fiberMain() {
    Fiber& fiber = *ex.running;
    arrived(nullptr);
    for (;;) {
        (*ex.body)();
        Slot& finished = ex.slots[fiber.slot];
        finished.state = SlotState::Done;
        finished.fiber = nullptr;
        --ex.live;
        ++ex.cursor;
        Fiber& next = nextFiber(&fiber);
        if (&next == &fiber) {
            emu::detail::current = &ex.slots[fiber.slot].builtins;
            continue;
        }
        ex.idle[ex.idleCount++] = &fiber;
        transfer(fiber, next);
    }
}

// Out of line: it runs once per fiber ever made, and inlined its frame would
// weigh on every switch.
__attribute__((noinline, cold)) Fiber& newFiber() {
    static const std::size_t page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    auto* fiber = new Fiber;
    void* mapping = mmap(nullptr, page + kStackBytes, PROT_READ | PROT_WRITE,
                         MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (mapping == MAP_FAILED || mprotect(mapping, page, PROT_NONE) != 0) {
        std::perror("zelkor_cudaemu: fiber stack");
        std::abort();
    }
    fiber->stackLow = static_cast<char*>(mapping) + page;
    fiber->stackSize = kStackBytes;
    // Stacks are equally spaced: start each at another offset within a page,
    // or the hot top frames of all fibers compete for the same cache sets.
    const std::size_t stagger = (ex.fiberCount % 64) * 64;
    prepareContext(fiber->context, fiber->stackLow, fiber->stackSize - stagger, &fiberMain);
    ex.fibers[ex.fiberCount++] = fiber;
    return *fiber;
}

ZELKOR_EMU_SWITCH_PATH Fiber& idleFiber() { return ex.idleCount > 0 ? *ex.idle[--ex.idleCount] : newFiber(); }

}  // namespace

ZELKOR_EMU_SWITCH_PATH void __syncthreads() {
    Fiber* const fiber = ex.running;
    if (fiber == nullptr) return;  // a one-thread block runs directly
    ex.slots[fiber->slot].state = SlotState::AtBarrier;
    ++ex.cursor;
    Fiber& next = nextFiber(nullptr);
    if (&next != fiber) transfer(*fiber, next);
}

namespace emu {
namespace detail {

void runGrid(dim3 grid, dim3 block, const std::function<void()>& body) {
    const Builtins* const saved = current;
    const std::size_t threads = std::size_t(block.x) * block.y * block.z;
    if (threads == 1) {
        Builtins single{{0, 0, 0}, {0, 0, 0}, block, grid};
        current = &single;
        for (unsigned z = 0; z < grid.z; ++z)
            for (unsigned y = 0; y < grid.y; ++y)
                for (unsigned x = 0; x < grid.x; ++x) {
                    single.block = {x, y, z};
                    body();
                }
        current = saved;
        return;
    }

    if (threads > kMaxThreads) {
        std::fprintf(stderr, "zelkor_cudaemu: block of %zu threads\n", threads);
        std::abort();
    }
    ex.body = &body;
    ex.threads = threads;
    for (std::size_t i = 0; i < threads; ++i) {
        const unsigned t = static_cast<unsigned>(i);
        ex.slots[i].builtins = {{t % block.x, (t / block.x) % block.y, t / (block.x * block.y)},
                                {0, 0, 0}, block, grid};
    }
    for (unsigned z = 0; z < grid.z; ++z)
        for (unsigned y = 0; y < grid.y; ++y)
            for (unsigned x = 0; x < grid.x; ++x) {
                for (std::size_t i = 0; i < threads; ++i) {
                    Slot& slot = ex.slots[i];
                    slot.builtins.block = {x, y, z};
                    slot.fiber = nullptr;
                    slot.state = SlotState::Fresh;
                }
                ex.live = threads;
                ex.cursor = 0;
                transfer(ex.scheduler, nextFiber(nullptr));  // back when the block is done
            }
    ex.body = nullptr;
    current = saved;
}

}  // namespace detail
}  // namespace emu
