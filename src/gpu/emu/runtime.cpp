// The runtime side of the emulated device: device table, device memory,
// streams, the queue of issued work, the last error, fault injection and the
// record of issued work. All of it lives in one Emulator record.
#include "cuda_emu.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>

// Accepts CUDA-style calls and carries them out on the host, where device memory is heap memory
// that a map of allocations tells apart from host memory. An issuing call checks its arguments at
// once, then records an event; asynchronous copies, fills and launches also put a closure in one
// queue shared by all streams. Those closures run when cudaDeviceSynchronize, cudaMemcpy, cudaFree
// or cudaStreamDestroy drains the queue, and a launch only then enters runGrid. Failures are kept
// for cudaGetLastError, which is the one place launch can leave them. The state has no lock, so
// calls must come from one thread at a time.
struct ZelkorEmuStream {
    int id;
    bool live;
};

namespace {

struct Device {
    std::string name;
    unsigned long long totalGlobalMem;
    // When set, cudaGetDeviceProperties fails for this device, although it still counts and can be
    // selected.
    bool propertiesFail;
};

struct Work {
    int stream;  // 0: the default stream
    std::function<void()> run;
};

struct Emulator {
    std::vector<Device> devices;
    // Anything but cudaSuccess makes cudaGetDeviceCount fail with this code; the other calls
    // ignore it.
    cudaError_t countError = cudaSuccess;
    // -1 until cudaSetDevice succeeds; cudaMalloc and cudaGetDevice then treat it as device 0.
    int currentDevice = -1;

    // Ordered by base address because allocationOf searches for the nearest base at or below a
    // pointer.
    std::map<std::uintptr_t, std::size_t> allocations;  // base address -> bytes
    // Sum of the sizes in allocations, over all devices together; cudaMalloc and cudaFree must
    // change both in step.
    unsigned long long liveBytes = 0;

    // Destroyed streams stay here (not live) until the next reset, so a stale
    // handle never aliases a new stream.
    std::vector<std::unique_ptr<ZelkorEmuStream>> streams;
    int nextStreamId = 1;

    std::vector<Work> queue;
    // True while drain runs closures, so that a nested drain returns at once.
    bool draining = false;

    std::vector<emu::Event> events;
    cudaError_t lastError = cudaSuccess;

    // Countdowns for injectedFailure: 0 is off, 1 fails the next counted call, n the nth.
    int failAllocationIn = 0;
    int failCopyIn = 0;
    int failLaunchIn = 0;

    // Frees the blocks but leaves liveBytes alone, so it suits only callers that discard or
    // replace the whole record afterwards.
    void releaseMemory() {
        for (const auto& allocation : allocations) std::free(reinterpret_cast<void*>(allocation.first));
        allocations.clear();
    }
    // The blocks must be freed first, because the assignment drops the map that holds their
    // addresses. Queued work is discarded without being run, and devices, streams, events and
    // armed failures go with it.
    void clear() {
        releaseMemory();
        *this = Emulator();
    }
    Emulator() = default;
    // Declaring the move assignment also deletes copying, so two records can never own, and later
    // free, the same blocks.
    Emulator& operator=(Emulator&&) = default;
    ~Emulator() { releaseMemory(); }
};

Emulator& state() {
    // Built on the first call, so it is ready even when another static initialiser uses it; blocks
    // still allocated are freed when it is destroyed at exit.
    static Emulator instance;
    return instance;
}

// Every failing call leaves its error behind for cudaGetLastError.
cudaError_t report(cudaError_t error) {
    // A success does not erase an earlier failure; only cudaGetLastError or a reset does.
    if (error != cudaSuccess) state().lastError = error;
    return error;
}

// Counts one call towards an injected failure; true when this call is the one.
bool injectedFailure(int& countdown) {
    // With countdown 3, two calls lower it to 2 and 1 and pass, the third reaches 0 and fails.
    // Later calls stop here, so one arming gives one failure.
    if (countdown <= 0) return false;
    return --countdown == 0;
}

// Fresh device memory reads as NaN in both precisions (all bits set), so a
// kernel that reads what nobody wrote shows up in the results.
constexpr int kFreshMemoryByte = 0xFF;
// posix_memalign needs a power of two that is a multiple of the pointer size; a new value must
// keep to that.
constexpr std::size_t kAllocationAlignment = 256;

// Stream id of a handle that may be used for work, -1 if it may not.
int streamId(cudaStream_t stream) {
    // A null handle means the default stream, whose id is 0; created streams count from 1.
    if (stream == nullptr) return 0;
    // The handle is only compared with known streams and not dereferenced before a match, so a
    // pointer left over from before a reset can be passed in and yields -1.
    for (const auto& s : state().streams)
        if (s.get() == stream) return s->live ? s->id : -1;
    return -1;
}

// The allocation holding address, or end() when it is host memory.
std::map<std::uintptr_t, std::size_t>::const_iterator allocationOf(const void* address) {
    const auto& allocations = state().allocations;
    const auto p = reinterpret_cast<std::uintptr_t>(address);
    // upper_bound gives the first base above p, so the entry before it is the only one that can
    // hold p. With one block of 256 bytes at 4096, p = 4351 steps back to it and is inside, while
    // p = 4352 steps back to it as well but fails the end test.
    auto it = allocations.upper_bound(p);
    if (it == allocations.begin()) return allocations.end();
    --it;
    return p < it->first + it->second ? it : allocations.end();
}

bool isDevice(const void* address) { return allocationOf(address) != state().allocations.end(); }

// [address, address + bytes) lies inside one live allocation.
bool fitsInAllocation(const void* address, std::size_t bytes) {
    const auto it = allocationOf(address);
    if (it == state().allocations.end()) return false;
    // Compares with the bytes left after address rather than adding bytes to it, which could wrap
    // for a huge count. At offset 200 of a 256-byte block, 56 bytes fit and 57 do not.
    return bytes <= it->first + it->second - reinterpret_cast<std::uintptr_t>(address);
}

const char* kindText(cudaMemcpyKind kind) {
    switch (kind) {
        case cudaMemcpyHostToHost: return "HtoH";
        case cudaMemcpyHostToDevice: return "HtoD";
        case cudaMemcpyDeviceToHost: return "DtoH";
        case cudaMemcpyDeviceToDevice: return "DtoD";
        case cudaMemcpyDefault: return "Default";
    }
    return "?";
}

// Formats the text once, when the call is issued, so the record follows issue order even though
// queued work runs later. Callers fill in the fields for their kind first.
void record(emu::Event event) {
    switch (event.kind) {
        case emu::EventKind::Launch:
            event.text = "launch " + event.kernel + " grid=" + std::to_string(event.grid.x) + "," +
                         std::to_string(event.grid.y) + "," + std::to_string(event.grid.z) +
                         " block=" + std::to_string(event.block.x) + "," + std::to_string(event.block.y) +
                         "," + std::to_string(event.block.z) + " stream=" + std::to_string(event.stream);
            break;
        case emu::EventKind::Sync: event.text = "sync"; break;
        case emu::EventKind::MemcpyAsync:
            event.text = std::string("memcpyAsync ") + kindText(event.copyKind) +
                         " bytes=" + std::to_string(event.bytes) + " stream=" + std::to_string(event.stream);
            break;
        case emu::EventKind::MemsetAsync:
            event.text = "memsetAsync bytes=" + std::to_string(event.bytes) + " stream=" + std::to_string(event.stream);
            break;
        case emu::EventKind::Memcpy:
            event.text = std::string("memcpy ") + kindText(event.copyKind) + " bytes=" + std::to_string(event.bytes);
            break;
    }
    state().events.push_back(std::move(event));
}

emu::Event copyEvent(emu::EventKind kind, cudaMemcpyKind copyKind, std::size_t bytes, int stream) {
    // The braces zero the fields that this kind of event does not set.
    emu::Event event{};
    event.kind = kind;
    event.copyKind = copyKind;
    event.bytes = bytes;
    event.stream = stream;
    return event;
}

// Runs all queued work, in issue order. Nothing runs before the host
// synchronises, so a host buffer changed before the synchronisation, or read
// without one, shows up as a wrong result.
void drain() {
    Emulator& s = state();
    // Reached when running work calls a synchronising function: the outer drain is already
    // emptying the queue, and starting again would run later work inside earlier work.
    if (s.draining) return;
    s.draining = true;
    while (!s.queue.empty()) {
        // The batch is moved out first because running work may issue more, and growing the vector
        // being walked would invalidate the loop. Such new work lands in the empty queue and runs
        // in the next round, after the whole current batch.
        std::vector<Work> pending;
        pending.swap(s.queue);
        for (Work& work : pending) work.run();
    }
    s.draining = false;
}

// Asks only whether a device exists, not whether one was selected.
cudaError_t requireDevice() { return state().devices.empty() ? cudaErrorNoDevice : cudaSuccess; }

// Argument checks shared by both copies: the direction must match where the
// pointers live, and the device side must lie inside one allocation.
cudaError_t checkCopy(void* dst, const void* src, std::size_t count, cudaMemcpyKind kind) {
    // A range test on the enum: it relies on HostToHost being the lowest value and Default the
    // highest.
    if (kind < cudaMemcpyHostToHost || kind > cudaMemcpyDefault) return cudaErrorInvalidMemcpyDirection;
    if (const cudaError_t error = requireDevice()) return error;
    // An empty copy succeeds before the pointers are looked at, so null or mismatched pointers
    // pass with a count of 0.
    if (count == 0) return cudaSuccess;
    if (dst == nullptr || src == nullptr) return cudaErrorInvalidValue;
    const bool dstDevice = isDevice(dst);
    const bool srcDevice = isDevice(src);
    // The default kind accepts any mix of host and device pointers, but the bounds checks below
    // still apply to each device side.
    if (kind != cudaMemcpyDefault) {
        const bool wantDst = kind == cudaMemcpyHostToDevice || kind == cudaMemcpyDeviceToDevice;
        const bool wantSrc = kind == cudaMemcpyDeviceToHost || kind == cudaMemcpyDeviceToDevice;
        if (dstDevice != wantDst || srcDevice != wantSrc) return cudaErrorInvalidValue;
    }
    if (dstDevice && !fitsInAllocation(dst, count)) return cudaErrorInvalidValue;
    if (srcDevice && !fitsInAllocation(src, count)) return cudaErrorInvalidValue;
    return cudaSuccess;
}

bool validConfiguration(dim3 grid, dim3 block) {
    // 1ull makes the product 64 bits wide. Sizes large enough to wrap even that are refused by the
    // limits on each dimension. A block of 32x32x1 gives 1024 threads and passes, 32x32x2 gives
    // 2048 and is refused, although each of its dimensions is allowed. runGrid aborts the process
    // above the same 1024, so this check has to come first.
    const unsigned long long threads = 1ull * block.x * block.y * block.z;
    return block.x >= 1 && block.y >= 1 && block.z >= 1 && block.x <= 1024 && block.y <= 1024 &&
           block.z <= 64 && threads <= 1024 && grid.x >= 1 && grid.y >= 1 && grid.z >= 1 &&
           grid.x <= 2147483647u && grid.y <= 65535u && grid.z <= 65535u;
}

}  // namespace

// ---------------------------------------------------------------------------
// Errors

const char* cudaGetErrorString(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "no error";
        case cudaErrorInvalidValue: return "invalid argument";
        case cudaErrorMemoryAllocation: return "out of memory";
        case cudaErrorInitializationError: return "initialization error";
        case cudaErrorInvalidMemcpyDirection: return "invalid copy direction for memcpy";
        case cudaErrorNoDevice: return "no CUDA-capable device is detected";
        case cudaErrorInvalidDevice: return "invalid device ordinal";
        case cudaErrorInvalidResourceHandle: return "invalid resource handle";
        case cudaErrorLaunchFailure: return "unspecified launch failure";
    }
    // Reached for codes outside the list, which zelkorEmuSetDeviceCountError can bring in since it
    // casts any int.
    return "unrecognized error code";
}

const char* cudaGetErrorName(cudaError_t error) {
    switch (error) {
        case cudaSuccess: return "cudaSuccess";
        case cudaErrorInvalidValue: return "cudaErrorInvalidValue";
        case cudaErrorMemoryAllocation: return "cudaErrorMemoryAllocation";
        case cudaErrorInitializationError: return "cudaErrorInitializationError";
        case cudaErrorInvalidMemcpyDirection: return "cudaErrorInvalidMemcpyDirection";
        case cudaErrorNoDevice: return "cudaErrorNoDevice";
        case cudaErrorInvalidDevice: return "cudaErrorInvalidDevice";
        case cudaErrorInvalidResourceHandle: return "cudaErrorInvalidResourceHandle";
        case cudaErrorLaunchFailure: return "cudaErrorLaunchFailure";
    }
    return "cudaErrorUnknown";
}

// Reading clears the error, so a second call returns success unless something failed in between;
// cudaPeekAtLastError leaves it in place.
cudaError_t cudaGetLastError() {
    const cudaError_t error = state().lastError;
    state().lastError = cudaSuccess;
    return error;
}

cudaError_t cudaPeekAtLastError() { return state().lastError; }

// ---------------------------------------------------------------------------
// Devices

cudaError_t cudaGetDeviceCount(int* count) {
    Emulator& s = state();
    if (count == nullptr) return report(cudaErrorInvalidValue);
    if (s.countError != cudaSuccess) return report(s.countError);  // *count untouched
    *count = static_cast<int>(s.devices.size());
    // With no devices the caller gets both a count of 0 and an error.
    return report(s.devices.empty() ? cudaErrorNoDevice : cudaSuccess);
}

cudaError_t cudaGetDeviceProperties(cudaDeviceProp* prop, int device) {
    const Emulator& s = state();
    if (prop == nullptr) return report(cudaErrorInvalidValue);
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return report(cudaErrorInvalidDevice);
    const Device& d = s.devices[device];
    // Zeroing first also ends the name: strncpy below copies at most one byte less than the array,
    // so the last byte stays 0.
    std::memset(prop, 0, sizeof *prop);
    if (d.propertiesFail) {
        // A caller that ignores the status would pick this device.
        std::strcpy(prop->name, "unavailable device");
        prop->totalGlobalMem = ~std::size_t(0);
        return report(cudaErrorInitializationError);
    }
    std::strncpy(prop->name, d.name.c_str(), sizeof prop->name - 1);
    prop->totalGlobalMem = d.totalGlobalMem;
    prop->sharedMemPerBlock = 48 * 1024;
    prop->warpSize = 32;
    // These limits are the ones validConfiguration enforces at launch; change them together.
    prop->maxThreadsPerBlock = 1024;
    prop->maxThreadsDim[0] = 1024;
    prop->maxThreadsDim[1] = 1024;
    prop->maxThreadsDim[2] = 64;
    prop->maxGridSize[0] = 2147483647;
    prop->maxGridSize[1] = 65535;
    prop->maxGridSize[2] = 65535;
    prop->major = 8;
    prop->minor = 0;
    prop->multiProcessorCount = 1;
    return cudaSuccess;
}

cudaError_t cudaSetDevice(int device) {
    Emulator& s = state();
    if (device < 0 || device >= static_cast<int>(s.devices.size())) return report(cudaErrorInvalidDevice);
    s.currentDevice = device;
    return cudaSuccess;
}

cudaError_t cudaGetDevice(int* device) {
    if (device == nullptr) return report(cudaErrorInvalidValue);
    if (const cudaError_t error = requireDevice()) return report(error);
    *device = std::max(state().currentDevice, 0);
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Memory

cudaError_t cudaMalloc(void** devPtr, size_t size) {
    Emulator& s = state();
    if (devPtr == nullptr) return report(cudaErrorInvalidValue);
    if (const cudaError_t error = requireDevice()) return report(error);
    // Comes after the argument checks, so refused calls do not use up the countdown, but a request
    // for 0 bytes does.
    if (injectedFailure(s.failAllocationIn)) return report(cudaErrorMemoryAllocation);
    if (size == 0) {
        *devPtr = nullptr;
        return cudaSuccess;
    }
    // The current device's memory bounds what can be live at once.
    const unsigned long long capacity = s.devices[std::max(s.currentDevice, 0)].totalGlobalMem;
    // Subtracting avoids overflow in liveBytes + size, and the first test keeps the subtraction
    // from wrapping when a smaller device was selected after allocating. With capacity 1000 and
    // 600 live, 400 bytes succeed and 401 fail.
    if (s.liveBytes > capacity || size > capacity - s.liveBytes) return report(cudaErrorMemoryAllocation);
    void* block = nullptr;
    if (posix_memalign(&block, kAllocationAlignment, size) != 0) return report(cudaErrorMemoryAllocation);
    std::memset(block, kFreshMemoryByte, size);
    s.allocations.emplace(reinterpret_cast<std::uintptr_t>(block), size);
    s.liveBytes += size;
    *devPtr = block;
    return cudaSuccess;
}

cudaError_t cudaFree(void* devPtr) {
    Emulator& s = state();
    if (const cudaError_t error = requireDevice()) return report(error);
    // Queued work may still point into this block, so it has to run before the memory goes. A null
    // pointer drains the queue too.
    drain();
    if (devPtr == nullptr) return cudaSuccess;
    // Only the exact base address matches; a pointer into the middle of a block is an invalid
    // value.
    const auto it = s.allocations.find(reinterpret_cast<std::uintptr_t>(devPtr));
    if (it == s.allocations.end()) return report(cudaErrorInvalidValue);
    s.liveBytes -= it->second;
    s.allocations.erase(it);
    std::free(devPtr);
    return cudaSuccess;
}

cudaError_t cudaMemcpy(void* dst, const void* src, size_t count, cudaMemcpyKind kind) {
    Emulator& s = state();
    if (const cudaError_t error = checkCopy(dst, src, count, kind)) return report(error);
    // An injected failure returns before the drain, leaving earlier work queued and no event
    // recorded.
    if (injectedFailure(s.failCopyIn)) return report(cudaErrorLaunchFailure);
    record(copyEvent(emu::EventKind::Memcpy, kind, count, 0));
    // Work issued earlier has to finish first, so that the copy reads its results and is not
    // overwritten by it afterwards.
    drain();
    if (count > 0) std::memcpy(dst, src, count);
    return cudaSuccess;
}

// Pointers are checked here and not again when the closure runs. Device blocks last until then
// because cudaFree drains first; keeping a host buffer alive until the next synchronisation is up
// to the caller.
cudaError_t cudaMemcpyAsync(void* dst, const void* src, size_t count, cudaMemcpyKind kind, cudaStream_t stream) {
    Emulator& s = state();
    if (const cudaError_t error = checkCopy(dst, src, count, kind)) return report(error);
    const int id = streamId(stream);
    if (id < 0) return report(cudaErrorInvalidResourceHandle);
    if (injectedFailure(s.failCopyIn)) return report(cudaErrorLaunchFailure);
    record(copyEvent(emu::EventKind::MemcpyAsync, kind, count, id));
    // Both sides are read and written when the work runs, not now.
    if (count > 0) s.queue.push_back({id, [dst, src, count] { std::memcpy(dst, src, count); }});
    return cudaSuccess;
}

cudaError_t cudaMemsetAsync(void* devPtr, int value, size_t count, cudaStream_t stream) {
    Emulator& s = state();
    if (const cudaError_t error = requireDevice()) return report(error);
    // As with copies, a count of 0 skips the pointer check; the stream is still checked and the
    // event still recorded.
    if (count > 0 && !fitsInAllocation(devPtr, count)) return report(cudaErrorInvalidValue);
    const int id = streamId(stream);
    if (id < 0) return report(cudaErrorInvalidResourceHandle);
    record(copyEvent(emu::EventKind::MemsetAsync, cudaMemcpyDefault, count, id));
    if (count > 0) s.queue.push_back({id, [devPtr, value, count] { std::memset(devPtr, value, count); }});
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Streams and synchronisation

cudaError_t cudaStreamCreate(cudaStream_t* stream) {
    Emulator& s = state();
    if (stream == nullptr) return report(cudaErrorInvalidValue);
    if (const cudaError_t error = requireDevice()) return report(error);
    // Each stream has its own heap object, so handles stay valid when the vector grows.
    s.streams.push_back(std::make_unique<ZelkorEmuStream>(ZelkorEmuStream{s.nextStreamId++, true}));
    *stream = s.streams.back().get();
    return cudaSuccess;
}

cudaError_t cudaStreamDestroy(cudaStream_t stream) {
    // Drains before looking at the handle, so even a refused call synchronises.
    drain();
    // streamId accepts null as the default stream, which cannot be destroyed, hence the separate
    // test. A second destroy of the same handle gets -1 and is refused.
    if (stream == nullptr || streamId(stream) < 0) return report(cudaErrorInvalidResourceHandle);
    stream->live = false;
    return cudaSuccess;
}

cudaError_t cudaDeviceSynchronize() {
    if (const cudaError_t error = requireDevice()) return report(error);
    emu::Event event{};
    event.kind = emu::EventKind::Sync;
    record(std::move(event));
    drain();
    return cudaSuccess;
}

// ---------------------------------------------------------------------------
// Launches and the record

namespace emu {

// Returns nothing, so a caller learns of a refused launch only through cudaGetLastError. Refused
// and injected failures leave neither an event nor queued work.
void launch(const char* kernelName, dim3 grid, dim3 block, cudaStream_t stream, std::function<void()> body) {
    Emulator& s = state();
    if (const cudaError_t error = requireDevice()) {
        report(error);
        return;
    }
    if (!validConfiguration(grid, block)) {
        report(cudaErrorInvalidValue);
        return;
    }
    const int id = streamId(stream);
    if (id < 0) {
        report(cudaErrorInvalidResourceHandle);
        return;
    }
    if (injectedFailure(s.failLaunchIn)) {
        report(cudaErrorLaunchFailure);
        return;
    }
    Event event{};
    event.kind = EventKind::Launch;
    event.kernel = kernelName != nullptr ? kernelName : "";
    event.grid = grid;
    event.block = block;
    event.stream = id;
    record(std::move(event));
    // The closure owns the kernel body, since it runs long after this call has returned; runGrid
    // borrows it by reference for the length of the run.
    s.queue.push_back({id, [grid, block, body = std::move(body)] { detail::runGrid(grid, block, body); }});
}

// Returns a copy, which later calls and zelkorEmuClearEvents do not affect.
std::vector<Event> events() { return state().events; }

}  // namespace emu

// ---------------------------------------------------------------------------
// Control

extern "C" {

void zelkorEmuReset() { state().clear(); }

// Devices are numbered from 0 in the order they are added.
void zelkorEmuAddDevice(const char* name, unsigned long long totalGlobalMem, int propertiesFail) {
    state().devices.push_back({name != nullptr ? name : "", totalGlobalMem, propertiesFail != 0});
}

void zelkorEmuSetDeviceCountError(int cudaErrorCode) { state().countError = static_cast<cudaError_t>(cudaErrorCode); }

// Gives the raw selection, -1 when none was made, where cudaGetDevice would answer 0.
int zelkorEmuCurrentDevice() { return state().currentDevice; }

void zelkorEmuFailNthAllocation(int n) { state().failAllocationIn = n; }
// Counts cudaMemcpy and cudaMemcpyAsync together; cudaMemsetAsync is not counted.
void zelkorEmuFailNthCopy(int n) { state().failCopyIn = n; }
void zelkorEmuFailNthLaunch(int n) { state().failLaunchIn = n; }

int zelkorEmuLiveAllocations() { return static_cast<int>(state().allocations.size()); }
unsigned long long zelkorEmuLiveBytes() { return state().liveBytes; }

int zelkorEmuLiveStreams() {
    const auto& streams = state().streams;
    // Destroyed streams remain in the vector, so its size would count too many.
    return static_cast<int>(std::count_if(streams.begin(), streams.end(), [](const auto& s) { return s->live; }));
}

int zelkorEmuEventCount() { return static_cast<int>(state().events.size()); }

// The text belongs to the record: copy it before issuing more work, clearing the events or
// resetting, as each can move or free it. An index out of range gives null.
const char* zelkorEmuEvent(int i) {
    const auto& events = state().events;
    if (i < 0 || i >= static_cast<int>(events.size())) return nullptr;
    return events[i].text.c_str();
}

void zelkorEmuClearEvents() { state().events.clear(); }

}  // extern "C"
