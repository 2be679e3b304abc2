// The emulated device itself: barriers, index variables, deferred work, the
// record of issued work, argument checks, fault injection and the device table.
#ifdef ZELKOR_EMULATED_DEVICE

#include "gpu/emu/cuda_emu.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr unsigned kMaxBlock = 1024;

// Block-wide tree reduction in shared memory, one atomic add per block; the
// block size is a power of two.
template <typename T, bool Barrier>
__global__ void blockSum(const T* in, long long n, T* result) {
    __shared__ T cache[kMaxBlock];
    const unsigned t = threadIdx.x;
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + t;
    cache[t] = g < n ? in[g] : T(0);
    if (Barrier) __syncthreads();
    for (unsigned s = blockDim.x / 2; s > 0; s >>= 1) {
        if (t < s) cache[t] += cache[t + s];
        if (Barrier) __syncthreads();
    }
    if (t == 0) atomicAdd(result, cache[0]);
}

// What one thread saw of the index variables.
struct Seen {
    uint3 thread, block;
    dim3 blockSize, gridSize;
    int writes;
    bool stableAcrossBarrier;
    int blockOrder;  // visit position of the block, written by its thread 0
};

__global__ void recordIndices(Seen* cells, int* blocksStarted) {
    const uint3 threadBefore = threadIdx;
    const uint3 blockBefore = blockIdx;
    __syncthreads();
    const unsigned nx = gridDim.x * blockDim.x, ny = gridDim.y * blockDim.y;
    const unsigned gx = blockIdx.x * blockDim.x + threadIdx.x;
    const unsigned gy = blockIdx.y * blockDim.y + threadIdx.y;
    const unsigned gz = blockIdx.z * blockDim.z + threadIdx.z;
    Seen& cell = cells[gx + nx * (gy + ny * gz)];
    cell.thread = threadIdx;
    cell.block = blockIdx;
    cell.blockSize = blockDim;
    cell.gridSize = gridDim;
    cell.writes += 1;
    cell.stableAcrossBarrier = threadBefore.x == threadIdx.x && threadBefore.y == threadIdx.y &&
                               threadBefore.z == threadIdx.z && blockBefore.x == blockIdx.x &&
                               blockBefore.y == blockIdx.y && blockBefore.z == blockIdx.z;
    if (threadIdx.x == 0 && threadIdx.y == 0 && threadIdx.z == 0) cell.blockOrder = (*blocksStarted)++;
}

// The upper half of the block returns at once; the barrier waits only for the
// threads still running. Values differ per block, so a missing wait reads
// what the block before left behind.
__global__ void earlyExit(int* out) {
    __shared__ int values[64];
    const unsigned t = threadIdx.x;
    int* const mine = out + 64 * blockIdx.x;
    if (t >= 32) return;
    values[t] = static_cast<int>(t + 1 + 100 * blockIdx.x);
    __syncthreads();
    mine[t] = values[31 - t];
    if (t >= 16) return;
    values[t + 32] = values[t] * 10;
    __syncthreads();
    mine[32 + t] = values[47 - t];
}

template <typename T>
__global__ void fill(T* data, long long n, T value) {
    const long long g = static_cast<long long>(blockIdx.x) * blockDim.x + threadIdx.x;
    if (g < n) data[g] = value;
}

template <typename T>
__global__ void addTo(T* sum, T value) {
    atomicAdd(sum, value);
}

class EmulatedDevice : public ::testing::Test {
protected:
    void SetUp() override {
        zelkorEmuReset();
        zelkorEmuAddDevice("Emulated A", 1ull << 30, 0);
    }
    void TearDown() override { zelkorEmuReset(); }
};

std::vector<std::string> eventTexts() {
    std::vector<std::string> texts;
    for (int i = 0; i < zelkorEmuEventCount(); ++i) texts.emplace_back(zelkorEmuEvent(i));
    return texts;
}

template <typename T, bool Barrier>
T deviceSum(long long n, unsigned block) {
    std::vector<T> in(n);
    for (long long i = 0; i < n; ++i) in[i] = T(i + 1);
    T result = 0;
    const T* data = in.data();
    T* out = &result;
    const dim3 grid(static_cast<unsigned>((n + block - 1) / block));
    emu::launch("blockSum", grid, dim3(block), 0, [=] { blockSum<T, Barrier>(data, n, out); });
    EXPECT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    return result;
}

// ---------------------------------------------------------------------------
// Execution

TEST_F(EmulatedDevice, TreeReductionSumsEveryElementOnceAcrossPartialBlocks) {
    // Integer values keep every partial sum exact in float: n(n+1)/2 < 2^24.
    const struct {
        long long n;
        unsigned block;
    } cases[] = {{1, 512}, {511, 512}, {512, 512}, {1000, 512}, {1025, 512}, {4097, 512},
                 {3000, 1024}, {100, 64}, {5, 2}};
    for (const auto& c : cases) {
        const double expected = 0.5 * double(c.n) * double(c.n + 1);
        EXPECT_EQ((deviceSum<float, true>(c.n, c.block)), float(expected)) << "n=" << c.n << " block=" << c.block;
        EXPECT_EQ((deviceSum<double, true>(c.n, c.block)), expected) << "n=" << c.n << " block=" << c.block;
    }
    // Without the barriers each thread reads partial sums nobody wrote yet.
    EXPECT_NE((deviceSum<double, false>(1000, 512)), 500500.0);
}

TEST_F(EmulatedDevice, IndexVariablesPerThreadIn3DBlocks) {
    const dim3 grid(3, 2, 2), block(4, 8, 8);
    const unsigned nx = 12, ny = 16, nz = 16;
    std::vector<Seen> cells(nx * ny * nz, Seen{});
    for (Seen& cell : cells) cell.blockOrder = -1;
    int blocksStarted = 0;
    Seen* out = cells.data();
    int* counter = &blocksStarted;
    emu::launch("recordIndices", grid, block, 0, [=] { recordIndices(out, counter); });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);

    EXPECT_EQ(blocksStarted, 12);
    for (unsigned z = 0; z < nz; ++z)
        for (unsigned y = 0; y < ny; ++y)
            for (unsigned x = 0; x < nx; ++x) {
                const Seen& c = cells[x + nx * (y + ny * z)];
                SCOPED_TRACE(::testing::Message() << "cell " << x << "," << y << "," << z);
                ASSERT_EQ(c.writes, 1);
                EXPECT_TRUE(c.stableAcrossBarrier);
                EXPECT_EQ(c.block.x * 4 + c.thread.x, x);
                EXPECT_EQ(c.block.y * 8 + c.thread.y, y);
                EXPECT_EQ(c.block.z * 8 + c.thread.z, z);
                EXPECT_EQ(c.thread.x, x % 4);
                EXPECT_EQ(c.thread.y, y % 8);
                EXPECT_EQ(c.thread.z, z % 8);
                EXPECT_TRUE(c.blockSize.x == 4 && c.blockSize.y == 8 && c.blockSize.z == 8);
                EXPECT_TRUE(c.gridSize.x == 3 && c.gridSize.y == 2 && c.gridSize.z == 2);
                // Blocks run one after another, x fastest, then y, then z.
                if (x % 4 == 0 && y % 8 == 0 && z % 8 == 0) {
                    EXPECT_EQ(c.blockOrder, int(c.block.x + 3 * (c.block.y + 2 * c.block.z)));
                }
            }
}

TEST_F(EmulatedDevice, BarrierWaitsOnlyForThreadsStillRunning) {
    std::vector<int> out(3 * 64, -1);
    int* data = out.data();
    emu::launch("earlyExit", dim3(3), dim3(64), 0, [=] { earlyExit(data); });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    for (int b = 0; b < 3; ++b) {
        const int* mine = out.data() + 64 * b;
        for (int t = 0; t < 32; ++t) EXPECT_EQ(mine[t], 32 - t + 100 * b) << b << "," << t;
        for (int t = 0; t < 16; ++t) EXPECT_EQ(mine[32 + t], (16 - t + 100 * b) * 10) << b << "," << t;
        for (int t = 48; t < 64; ++t) EXPECT_EQ(mine[t], -1) << b << "," << t;
    }
}

TEST_F(EmulatedDevice, AtomicAddReturnsOldValueAndAccumulatesEveryThread) {
    float f = 1.0f;
    EXPECT_EQ(atomicAdd(&f, 0.5f), 1.0f);
    EXPECT_EQ(f, 1.5f);
    double d = 2.0;
    EXPECT_EQ(atomicAdd(&d, 0.25), 2.0);
    EXPECT_EQ(d, 2.25);

    // 2^-30 vanishes against 1 in float but not in double: the double
    // instance must add in double.
    float fsum = 0.0f;
    double dsum = 1.0;
    float* fp = &fsum;
    double* dp = &dsum;
    emu::launch("addTo<float>", dim3(3), dim3(333), 0, [=] { addTo(fp, 0.25f); });
    emu::launch("addTo<double>", dim3(4), dim3(256), 0, [=] { addTo(dp, std::ldexp(1.0, -30)); });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(fsum, 249.75f);
    EXPECT_EQ(dsum, 1.0 + std::ldexp(1.0, -20));
}

TEST_F(EmulatedDevice, RoundedIntrinsicsRoundEachOperationAndFmaFusesOnce) {
    const float a = 1.0f + std::ldexp(1.0f, -12);
    const float product = __fmul_rn(a, a);  // 1 + 2^-11, the 2^-24 term rounded off
    EXPECT_EQ(__fmaf_rn(a, a, -product), std::ldexp(1.0f, -24));
    const double b = 1.0 + std::ldexp(1.0, -27);
    EXPECT_EQ(__fma_rn(b, b, -__dmul_rn(b, b)), std::ldexp(1.0, -54));
    EXPECT_EQ(__fdiv_rn(1.0f, 3.0f), 1.0f / 3.0f);
}

// ---------------------------------------------------------------------------
// Deferred work

TEST_F(EmulatedDevice, WorkRunsOnlyWhenTheHostSynchronises) {
    cudaStream_t stream;
    ASSERT_EQ(cudaStreamCreate(&stream), cudaSuccess);
    double* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 4 * sizeof(double)), cudaSuccess);
    EXPECT_TRUE(std::isnan(d[0]) && std::isnan(d[3])) << "fresh device memory reads as NaN";

    // The copy reads the host buffer when it runs, after the host changed it.
    std::vector<double> host = {1, 2, 3, 4};
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), 4 * sizeof(double), cudaMemcpyHostToDevice, stream), cudaSuccess);
    EXPECT_TRUE(std::isnan(d[0]));
    host = {7, 8, 9, 10};
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(d[0], 7);
    EXPECT_EQ(d[3], 10);

    // A launch runs at the sync, not when issued.
    emu::launch("fill", dim3(1), dim3(4), stream, [=] { fill(d, 4, 5.0); });
    EXPECT_EQ(d[1], 8);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(d[1], 5);

    // A blocking copy waits for the work before it.
    ASSERT_EQ(cudaMemsetAsync(d, 0, 2 * sizeof(double), stream), cudaSuccess);
    std::vector<double> back(4, -1);
    ASSERT_EQ(cudaMemcpy(back.data(), d, 4 * sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(back, (std::vector<double>{0, 0, 5, 5}));

    // So do cudaStreamDestroy and cudaFree.
    emu::launch("fill", dim3(1), dim3(4), stream, [=] { fill(d, 4, 6.0); });
    ASSERT_EQ(cudaStreamDestroy(stream), cudaSuccess);
    EXPECT_EQ(d[2], 6);
    ASSERT_EQ(cudaMemcpyAsync(back.data(), d, sizeof(double), cudaMemcpyDeviceToHost), cudaSuccess);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    EXPECT_EQ(back[0], 6);
}

TEST_F(EmulatedDevice, QueuedWorkRunsInIssueOrderAcrossStreams) {
    cudaStream_t s1, s2;
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    unsigned char* cell = nullptr;
    ASSERT_EQ(cudaMalloc(&cell, 1), cudaSuccess);
    struct Case {
        const char* what;
        std::vector<std::pair<cudaStream_t, int>> writes;
        int expected;
    };
    const Case cases[] = {
        {"one stream keeps issue order", {{s1, 1}, {s1, 2}}, 2},
        {"two streams", {{s1, 1}, {s2, 2}}, 2},
        {"newer stream first", {{s2, 2}, {s1, 1}}, 1},
        {"the default stream between them", {{s2, 2}, {0, 3}, {s1, 1}}, 1},
        {"default stream after both", {{s1, 1}, {s2, 2}, {0, 3}}, 3},
    };
    for (const Case& c : cases) {
        for (const auto& [stream, value] : c.writes) ASSERT_EQ(cudaMemsetAsync(cell, value, 1, stream), cudaSuccess);
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        EXPECT_EQ(*cell, c.expected) << c.what;
    }
    ASSERT_EQ(cudaFree(cell), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Record of issued work

TEST_F(EmulatedDevice, RecordsWorkInIssueOrderWithStreamIds) {
    cudaStream_t s1, s2;
    ASSERT_EQ(cudaStreamCreate(&s1), cudaSuccess);
    ASSERT_EQ(cudaStreamCreate(&s2), cudaSuccess);
    EXPECT_EQ(zelkorEmuLiveStreams(), 2);
    float* d = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 100 * sizeof(float)), cudaSuccess);
    std::vector<float> host(100, 1.0f);

    emu::launch("vectorDot_GPU<T>", dim3(8), dim3(512), s1, [] {});
    ASSERT_EQ(cudaMemcpyAsync(d, host.data(), 400, cudaMemcpyHostToDevice, s1), cudaSuccess);
    ASSERT_EQ(cudaMemsetAsync(d, 0, 4, s2), cudaSuccess);
    emu::launch("field", dim3(3, 2, 2), dim3(4, 8, 8), 0, [] {});
    ASSERT_EQ(cudaMemcpyAsync(d + 50, d, 200, cudaMemcpyDeviceToDevice), cudaSuccess);
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    ASSERT_EQ(cudaMemcpy(host.data(), d, 8, cudaMemcpyDeviceToHost), cudaSuccess);

    EXPECT_EQ(eventTexts(), (std::vector<std::string>{
                                "launch vectorDot_GPU<T> grid=8,1,1 block=512,1,1 stream=1",
                                "memcpyAsync HtoD bytes=400 stream=1",
                                "memsetAsync bytes=4 stream=2",
                                "launch field grid=3,2,2 block=4,8,8 stream=0",
                                "memcpyAsync DtoD bytes=200 stream=0",
                                "sync",
                                "memcpy DtoH bytes=8",
                            }));
    const std::vector<emu::Event> events = emu::events();
    ASSERT_EQ(events.size(), 7u);
    EXPECT_EQ(events[3].kind, emu::EventKind::Launch);
    EXPECT_EQ(events[3].kernel, "field");
    EXPECT_EQ(events[3].grid.z, 2u);
    EXPECT_EQ(events[3].block.y, 8u);
    EXPECT_EQ(events[1].kind, emu::EventKind::MemcpyAsync);
    EXPECT_EQ(events[1].copyKind, cudaMemcpyHostToDevice);
    EXPECT_EQ(events[1].bytes, 400u);
    EXPECT_EQ(events[2].stream, 2);
    EXPECT_EQ(zelkorEmuEvent(7), nullptr);
    EXPECT_EQ(zelkorEmuEvent(-1), nullptr);

    zelkorEmuClearEvents();
    EXPECT_EQ(zelkorEmuEventCount(), 0);
    ASSERT_EQ(cudaStreamDestroy(s2), cudaSuccess);
    EXPECT_EQ(zelkorEmuLiveStreams(), 1);
    EXPECT_EQ(cudaStreamDestroy(s2), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaMemsetAsync(d, 0, 4, s2), cudaErrorInvalidResourceHandle);
    EXPECT_EQ(cudaStreamDestroy(0), cudaErrorInvalidResourceHandle);
    cudaStream_t s3;
    ASSERT_EQ(cudaStreamCreate(&s3), cudaSuccess);
    emu::launch("k", dim3(1), dim3(1), s3, [] {});
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"launch k grid=1,1,1 block=1,1,1 stream=3"}));

    // Ids count again from 1 after a reset.
    zelkorEmuReset();
    zelkorEmuAddDevice("Emulated A", 1ull << 30, 0);
    EXPECT_EQ(zelkorEmuLiveStreams(), 0);
    cudaStream_t fresh;
    ASSERT_EQ(cudaStreamCreate(&fresh), cudaSuccess);
    emu::launch("k", dim3(1), dim3(1), fresh, [] {});
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"launch k grid=1,1,1 block=1,1,1 stream=1"}));
}

// ---------------------------------------------------------------------------
// Argument checks

TEST_F(EmulatedDevice, InvalidLaunchConfigurationsAreRefusedAndNotRun) {
    const struct {
        dim3 grid, block;
        bool valid;
    } cases[] = {
        {dim3(1), dim3(1024), true},       {dim3(2), dim3(32, 32, 1), true},
        {dim3(1, 65535), dim3(1), true},   {dim3(1), dim3(1025), false},
        {dim3(1), dim3(32, 32, 2), false}, {dim3(1), dim3(0, 1, 1), false},
        {dim3(1), dim3(1, 1, 65), false},  {dim3(0), dim3(32), false},
        {dim3(1, 1, 0), dim3(32), false},  {dim3(1, 65536), dim3(1), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << "grid " << c.grid.x << "," << c.grid.y << "," << c.grid.z << " block "
                                          << c.block.x << "," << c.block.y << "," << c.block.z);
        zelkorEmuClearEvents();
        long long threadsRun = 0;
        long long* counter = &threadsRun;
        emu::launch("count", c.grid, c.block, 0, [=] { ++*counter; });
        const cudaError_t issued = cudaGetLastError();
        EXPECT_EQ(cudaGetLastError(), cudaSuccess) << "cudaGetLastError clears the error";
        ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
        if (c.valid) {
            EXPECT_EQ(issued, cudaSuccess);
            EXPECT_EQ(threadsRun, 1LL * c.grid.x * c.grid.y * c.grid.z * c.block.x * c.block.y * c.block.z);
            EXPECT_EQ(zelkorEmuEventCount(), 2);
        } else {
            EXPECT_EQ(issued, cudaErrorInvalidValue);
            EXPECT_EQ(threadsRun, 0);
            EXPECT_EQ(eventTexts(), std::vector<std::string>{"sync"});
        }
    }
}

TEST_F(EmulatedDevice, CopiesMustMatchTheirDirectionAndFitTheirAllocations) {
    float* d = nullptr;
    float* e = nullptr;
    ASSERT_EQ(cudaMalloc(&d, 10 * sizeof(float)), cudaSuccess);
    ASSERT_EQ(cudaMalloc(&e, 10 * sizeof(float)), cudaSuccess);
    std::vector<float> host(20, 0.0f);
    const struct {
        const char* what;
        void* dst;
        const void* src;
        size_t bytes;
        cudaMemcpyKind kind;
        cudaError_t expected;
    } cases[] = {
        {"whole allocation", d, host.data(), 40, cudaMemcpyHostToDevice, cudaSuccess},
        {"tail of an allocation", d + 5, host.data(), 20, cudaMemcpyHostToDevice, cudaSuccess},
        {"one element past the end", d + 5, host.data(), 24, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"source past the end", host.data(), e, 44, cudaMemcpyDeviceToHost, cudaErrorInvalidValue},
        {"host and device swapped", host.data(), d, 40, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"device to device", e, d, 40, cudaMemcpyDeviceToDevice, cudaSuccess},
        {"device as host", e, d, 40, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"inferred direction", host.data(), d + 1, 36, cudaMemcpyDefault, cudaSuccess},
        {"null source", d, nullptr, 4, cudaMemcpyHostToDevice, cudaErrorInvalidValue},
        {"no bytes", nullptr, nullptr, 0, cudaMemcpyHostToDevice, cudaSuccess},
        {"no such direction", d, host.data(), 4, static_cast<cudaMemcpyKind>(7), cudaErrorInvalidMemcpyDirection},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cudaMemcpy(c.dst, c.src, c.bytes, c.kind), c.expected) << "cudaMemcpy: " << c.what;
        EXPECT_EQ(cudaMemcpyAsync(c.dst, c.src, c.bytes, c.kind), c.expected) << "cudaMemcpyAsync: " << c.what;
        EXPECT_EQ(cudaGetLastError(), c.expected) << c.what;
    }
    EXPECT_EQ(cudaMemsetAsync(d + 9, 0, 4), cudaSuccess);
    EXPECT_EQ(cudaMemsetAsync(d + 9, 0, 8), cudaErrorInvalidValue);
    EXPECT_EQ(cudaMemsetAsync(host.data(), 0, 4), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFree(d), cudaSuccess);
    ASSERT_EQ(cudaFree(e), cudaSuccess);
}

// ---------------------------------------------------------------------------
// Memory accounting and fault injection

TEST_F(EmulatedDevice, CountsLiveAllocationsAndRefusesUnknownPointers) {
    EXPECT_EQ(cudaFree(nullptr), cudaSuccess);
    char* a = nullptr;
    double* b = nullptr;
    ASSERT_EQ(cudaMalloc(&a, 100), cudaSuccess);
    ASSERT_EQ(cudaMalloc(reinterpret_cast<void**>(&b), 8 * sizeof(double)), cudaSuccess);
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(b) % 256, 0u);
    EXPECT_EQ(zelkorEmuLiveAllocations(), 2);
    EXPECT_EQ(zelkorEmuLiveBytes(), 164u);

    EXPECT_EQ(cudaFree(a + 1), cudaErrorInvalidValue);
    int onHost = 0;
    EXPECT_EQ(cudaFree(&onHost), cudaErrorInvalidValue);
    ASSERT_EQ(cudaFree(a), cudaSuccess);
    EXPECT_EQ(cudaFree(a), cudaErrorInvalidValue);
    EXPECT_EQ(zelkorEmuLiveAllocations(), 1);
    EXPECT_EQ(zelkorEmuLiveBytes(), 64u);

    // Reset releases what is still live.
    zelkorEmuReset();
    EXPECT_EQ(zelkorEmuLiveAllocations(), 0);
    EXPECT_EQ(zelkorEmuLiveBytes(), 0u);

    // The current device's memory bounds what can be live at once.
    zelkorEmuAddDevice("small", 1000, 0);
    void* p = nullptr;
    void* q = nullptr;
    ASSERT_EQ(cudaMalloc(&p, 600), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&q, 401), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&q, 400), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&q, ~size_t(0)), cudaErrorMemoryAllocation);
}

TEST_F(EmulatedDevice, InjectedFailuresHitExactlyTheNthCall) {
    void* sentinel = reinterpret_cast<void*>(0x1234);
    void* p[3] = {nullptr, sentinel, nullptr};
    zelkorEmuFailNthAllocation(2);
    EXPECT_EQ(cudaMalloc(&p[0], 16), cudaSuccess);
    EXPECT_EQ(cudaMalloc(&p[1], 16), cudaErrorMemoryAllocation);
    EXPECT_EQ(p[1], sentinel);
    EXPECT_EQ(cudaGetLastError(), cudaErrorMemoryAllocation);
    EXPECT_EQ(cudaMalloc(&p[2], 16), cudaSuccess);
    EXPECT_EQ(zelkorEmuLiveAllocations(), 2);
    zelkorEmuFailNthAllocation(1);
    zelkorEmuFailNthAllocation(0);
    EXPECT_EQ(cudaMalloc(&p[1], 16), cudaSuccess) << "0 cancels";

    // Copies: asynchronous and blocking ones count together; a failed copy
    // copies nothing and is not recorded.
    std::vector<char> host(16, 'h');
    zelkorEmuFailNthCopy(2);
    EXPECT_EQ(cudaMemcpyAsync(p[0], host.data(), 16, cudaMemcpyHostToDevice), cudaSuccess);
    EXPECT_EQ(cudaMemcpy(host.data(), p[1], 16, cudaMemcpyDeviceToHost), cudaErrorLaunchFailure);
    EXPECT_EQ(host[0], 'h');
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaMemcpy(host.data(), p[0], 16, cudaMemcpyDeviceToHost), cudaSuccess);
    EXPECT_EQ(eventTexts(), (std::vector<std::string>{"memcpyAsync HtoD bytes=16 stream=0", "memcpy DtoH bytes=16"}));

    // Launches: the failure is the last error, the kernel never runs.
    int runs = 0;
    int* counter = &runs;
    zelkorEmuFailNthLaunch(2);
    emu::launch("k", dim3(1), dim3(1), 0, [=] { ++*counter; });
    EXPECT_EQ(cudaPeekAtLastError(), cudaSuccess);
    emu::launch("k", dim3(1), dim3(1), 0, [=] { ++*counter; });
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaPeekAtLastError(), cudaErrorLaunchFailure) << "peeking keeps the error";
    EXPECT_EQ(cudaGetLastError(), cudaErrorLaunchFailure);
    EXPECT_EQ(cudaGetLastError(), cudaSuccess);
    emu::launch("k", dim3(1), dim3(1), 0, [=] { ++*counter; });
    ASSERT_EQ(cudaDeviceSynchronize(), cudaSuccess);
    EXPECT_EQ(runs, 2);
}

TEST(EmulatorErrors, EveryErrorHasItsOwnTextAndName) {
    const struct {
        cudaError_t error;
        int code;
        const char* text;
        const char* name;
    } cases[] = {
        {cudaSuccess, 0, "no error", "cudaSuccess"},
        {cudaErrorInvalidValue, 1, "invalid argument", "cudaErrorInvalidValue"},
        {cudaErrorMemoryAllocation, 2, "out of memory", "cudaErrorMemoryAllocation"},
        {cudaErrorInitializationError, 3, "initialization error", "cudaErrorInitializationError"},
        {cudaErrorInvalidMemcpyDirection, 21, "invalid copy direction for memcpy", "cudaErrorInvalidMemcpyDirection"},
        {cudaErrorNoDevice, 100, "no CUDA-capable device is detected", "cudaErrorNoDevice"},
        {cudaErrorInvalidDevice, 101, "invalid device ordinal", "cudaErrorInvalidDevice"},
        {cudaErrorInvalidResourceHandle, 400, "invalid resource handle", "cudaErrorInvalidResourceHandle"},
        {cudaErrorLaunchFailure, 719, "unspecified launch failure", "cudaErrorLaunchFailure"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(static_cast<int>(c.error), c.code);
        EXPECT_STREQ(cudaGetErrorString(c.error), c.text);
        EXPECT_STREQ(cudaGetErrorName(c.error), c.name);
    }
    EXPECT_STREQ(cudaGetErrorString(static_cast<cudaError_t>(9999)), "unrecognized error code");
}

// ---------------------------------------------------------------------------
// Device table

TEST(EmulatorDevices, EmptyTableMeansNoDeviceAndNoDeviceWork) {
    zelkorEmuReset();
    int count = -7;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorNoDevice);
    EXPECT_EQ(count, 0);
    void* p = nullptr;
    EXPECT_EQ(cudaMalloc(&p, 8), cudaErrorNoDevice);
    EXPECT_EQ(cudaFree(nullptr), cudaErrorNoDevice);
    cudaStream_t stream;
    EXPECT_EQ(cudaStreamCreate(&stream), cudaErrorNoDevice);
    EXPECT_EQ(cudaDeviceSynchronize(), cudaErrorNoDevice);
    emu::launch("k", dim3(1), dim3(1), 0, [] {});
    EXPECT_EQ(cudaGetLastError(), cudaErrorNoDevice);
    EXPECT_EQ(zelkorEmuEventCount(), 0);
}

TEST(EmulatorDevices, TableReportsPropertiesSelectionAndInjectedFailures) {
    zelkorEmuReset();
    zelkorEmuAddDevice("Card A", 8000000000ull, 0);
    zelkorEmuAddDevice("Card B", 12884901888ull, 0);
    zelkorEmuAddDevice("Broken", 1ull << 40, 1);
    EXPECT_EQ(zelkorEmuCurrentDevice(), -1) << "nothing selected yet";

    int count = 0;
    ASSERT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);
    cudaDeviceProp prop;
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 1), cudaSuccess);
    EXPECT_STREQ(prop.name, "Card B");
    EXPECT_EQ(prop.totalGlobalMem, 12884901888ull);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 2), cudaErrorInitializationError);
    EXPECT_STRNE(prop.name, "Broken") << "a failed query reports nothing true";
    EXPECT_EQ(cudaGetDeviceProperties(&prop, 3), cudaErrorInvalidDevice);
    EXPECT_EQ(cudaGetDeviceProperties(&prop, -1), cudaErrorInvalidDevice);

    ASSERT_EQ(cudaSetDevice(1), cudaSuccess);
    EXPECT_EQ(zelkorEmuCurrentDevice(), 1);
    EXPECT_EQ(cudaSetDevice(3), cudaErrorInvalidDevice);
    EXPECT_EQ(zelkorEmuCurrentDevice(), 1);
    int current = -1;
    ASSERT_EQ(cudaGetDevice(&current), cudaSuccess);
    EXPECT_EQ(current, 1);

    // A failing count query leaves the count alone.
    zelkorEmuSetDeviceCountError(cudaErrorInitializationError);
    count = 0;
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaErrorInitializationError);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(cudaGetLastError(), cudaErrorInitializationError);
    zelkorEmuSetDeviceCountError(0);
    EXPECT_EQ(cudaGetDeviceCount(&count), cudaSuccess);
    EXPECT_EQ(count, 3);

    // Long names are cut to fit the property field.
    zelkorEmuAddDevice(std::string(300, 'n').c_str(), 1, 0);
    ASSERT_EQ(cudaGetDeviceProperties(&prop, 3), cudaSuccess);
    EXPECT_EQ(std::strlen(prop.name), sizeof prop.name - 1);
    zelkorEmuReset();
}

}  // namespace

#endif  // ZELKOR_EMULATED_DEVICE
