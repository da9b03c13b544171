// CPU feature probes. The AVX families need both the CPUID bits and the
// operating system's consent (XGETBV) to save the wider registers.
#include <cpuid.h>
#include <unistd.h>

#include "ruk/cpu.h"

namespace {

struct regs {
	unsigned a = 0, b = 0, c = 0, d = 0;
};

// Returns all-zero registers when __get_cpuid_count rejects the leaf as above the highest one the
// processor reports, so every feature bit then reads as absent.
regs cpuid(unsigned leaf, unsigned sub = 0)
{
	regs r;
	if (!__get_cpuid_count(leaf, sub, &r.a, &r.b, &r.c, &r.d))
		return regs{};
	return r;
}

// Reads XCR0, the mask of register states the operating system saves on a context switch; probe
// calls it only after seeing OSXSAVE.
u64 xgetbv0()
{
	unsigned lo, hi;
	__asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
	return ((u64)hi << 32) | lo;
}

constexpr unsigned ECX_SSE42 = 1u << 20;
constexpr unsigned ECX_OSXSAVE = 1u << 27;
constexpr unsigned ECX_AVX = 1u << 28;
constexpr unsigned EBX7_AVX2 = 1u << 5;
constexpr unsigned EBX7_AVX512F = 1u << 16;
constexpr unsigned EBX7_AVX512DQ = 1u << 17;
constexpr u64 XCR0_AVX = 0x6;	    // XMM and YMM state
constexpr u64 XCR0_AVX512 = 0xe6;   // plus opmask, ZMM0-15 upper and ZMM16-31

struct features {
	bool sse42, avx, avx2, avx512f, avx512dq;
};

// Each level needs the one before it: AVX2 is read only when AVX state is enabled, and AVX-512 DQ
// only when F is present.
features probe()
{
	features f{};
	const regs l1 = cpuid(1);
	f.sse42 = l1.c & ECX_SSE42;
	if (!(l1.c & ECX_OSXSAVE))
		return f;
	const u64 xcr0 = xgetbv0();
	f.avx = (l1.c & ECX_AVX) && (xcr0 & XCR0_AVX) == XCR0_AVX;
	if (!f.avx || cpuid(0).a < 7)
		return f;
	const regs l7 = cpuid(7, 0);
	f.avx2 = l7.b & EBX7_AVX2;
	// All three AVX-512 state bits must be set in XCR0 together with XMM and YMM, or both AVX-512
	// flags stay false.
	if ((xcr0 & XCR0_AVX512) != XCR0_AVX512)
		return f;
	f.avx512f = l7.b & EBX7_AVX512F;
	f.avx512dq = f.avx512f && (l7.b & EBX7_AVX512DQ);
	return f;
}

const features &cpu()
{
	// The function-local static runs probe once, on first use, so callers during other files'
	// static initialisation, such as crc32_use_sse, still get probed values.
	static const features f = probe();
	return f;
}

} // namespace

bool ruk_is_avx_supported(void) { return cpu().avx; }
bool ruk_is_avx2_supported(void) { return cpu().avx2; }
bool ruk_is_avx512f_supported(void) { return cpu().avx512f; }
bool ruk_is_avx512dq_supported(void) { return cpu().avx512dq; }
bool ruk_is_crc32_sse_supported(void) { return cpu().sse42; }

u64 ruk_phys_memory_size(void)
{
	const long pages = sysconf(_SC_PHYS_PAGES);
	const long page = sysconf(_SC_PAGE_SIZE);
	// A failed sysconf (-1) gives 0; for example, 4194304 pages of 4096 bytes give 17179869184.
	return pages > 0 && page > 0 ? (u64)pages * (u64)page : 0;
}

void ruk_profile_enable(int) {}
