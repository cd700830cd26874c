/*
 * Computes e^x and ln x by cutting the argument down to a tiny remainder, looking up the bulk of
 * the answer in a constant table and adding a short polynomial for the rest. Powers of two are
 * read from and written to the exponent bits of the double directly. Constants are split into a
 * high part, whose products are exact, and a low part that restores the missing digits. The order
 * of the additions is therefore part of the method, and compiler options that let floating-point
 * sums be regrouped would spoil it. The functions share no mutable state.
 */
#pragma once

// An inline exp and log for per-sample use, within about one unit in the last place of libm over the
// ranges stated (no errno, no special values beyond those stated).

#include <cstdint>
#include <cstring>

namespace zv::fx
{

namespace fastmath
{
/** 2^(j / 64), j = 0..63, correctly rounded. */
alignas (64) inline constexpr double EXP2_64[64] = {
    0x1.0000000000000p+0, 0x1.02c9a3e778061p+0, 0x1.059b0d3158574p+0, 0x1.0874518759bc8p+0,
    0x1.0b5586cf9890fp+0, 0x1.0e3ec32d3d1a2p+0, 0x1.11301d0125b51p+0, 0x1.1429aaea92de0p+0,
    0x1.172b83c7d517bp+0, 0x1.1a35beb6fcb75p+0, 0x1.1d4873168b9aap+0, 0x1.2063b88628cd6p+0,
    0x1.2387a6e756238p+0, 0x1.26b4565e27cddp+0, 0x1.29e9df51fdee1p+0, 0x1.2d285a6e4030bp+0,
    0x1.306fe0a31b715p+0, 0x1.33c08b26416ffp+0, 0x1.371a7373aa9cbp+0, 0x1.3a7db34e59ff7p+0,
    0x1.3dea64c123422p+0, 0x1.4160a21f72e2ap+0, 0x1.44e086061892dp+0, 0x1.486a2b5c13cd0p+0,
    0x1.4bfdad5362a27p+0, 0x1.4f9b2769d2ca7p+0, 0x1.5342b569d4f82p+0, 0x1.56f4736b527dap+0,
    0x1.5ab07dd485429p+0, 0x1.5e76f15ad2148p+0, 0x1.6247eb03a5585p+0, 0x1.6623882552225p+0,
    0x1.6a09e667f3bcdp+0, 0x1.6dfb23c651a2fp+0, 0x1.71f75e8ec5f74p+0, 0x1.75feb564267c9p+0,
    0x1.7a11473eb0187p+0, 0x1.7e2f336cf4e62p+0, 0x1.82589994cce13p+0, 0x1.868d99b4492edp+0,
    0x1.8ace5422aa0dbp+0, 0x1.8f1ae99157736p+0, 0x1.93737b0cdc5e5p+0, 0x1.97d829fde4e50p+0,
    0x1.9c49182a3f090p+0, 0x1.a0c667b5de565p+0, 0x1.a5503b23e255dp+0, 0x1.a9e6b5579fdbfp+0,
    0x1.ae89f995ad3adp+0, 0x1.b33a2b84f15fbp+0, 0x1.b7f76f2fb5e47p+0, 0x1.bcc1e904bc1d2p+0,
    0x1.c199bdd85529cp+0, 0x1.c67f12e57d14bp+0, 0x1.cb720dcef9069p+0, 0x1.d072d4a07897cp+0,
    0x1.d5818dcfba487p+0, 0x1.da9e603db3285p+0, 0x1.dfc97337b9b5fp+0, 0x1.e502ee78b3ff6p+0,
    0x1.ea4afa2a490dap+0, 0x1.efa1bee615a27p+0, 0x1.f50765b6e4540p+0, 0x1.fa7c1819e90d8p+0,
};

/** One of 128 cells of z in [0.6875, 1.375) (cell i starts where the bits of z are those of 0.6875 plus
    i << 45): invc near 1 / (the cell's middle) with at most 12 significant bits (exactly 1 in the two cells
    around 1), and -ln(invc) = logHi + logLo, logHi a multiple of 2^-42. */
struct LogCell
{
    // The three values belong together: changing invc means recomputing both logs. Twelve bits in
    // invc leave room for an exact product with a 41-bit number, since 12 + 41 = 53. The coarse
    // grid of logHi lets it be added to a multiple of ln 2 without rounding, and logLo carries the
    // digits that grid cannot hold.
    double invc, logHi, logLo;
};

// Cells are equal steps in the bits of z, not in z itself: cells 0 to 79 cover 0.6875 up to 1 in
// steps of 1/256, and cells 80 to 127 cover 1 up to 1.375 in steps of 1/128. Cells 79 and 80 meet
// at 1 and hold invc = 1 with zero logs. The order must match the index that logFast takes from
// the bits.
alignas (64) inline constexpr LogCell LOG_CELLS[128] = {
    { 0x1.7340000000000p+0, -0x1.7c9e7703f9000p-2, 0x1.82d5517117a8cp-45 }, { 0x1.7140000000000p+0, -0x1.77166c7440000p-2, -0x1.2d333f054aa72p-45 },
    { 0x1.6f20000000000p+0, -0x1.712d738158000p-2, 0x1.28bc59ccb77cfp-44 }, { 0x1.6d20000000000p+0, -0x1.6b9574b0f9000p-2, 0x1.bb3b19067651bp-44 },
    { 0x1.6b20000000000p+0, -0x1.65f59852cf000p-2, 0x1.126e64b87c5b1p-44 }, { 0x1.6920000000000p+0, -0x1.604dc828fa000p-2, 0x1.6184487415705p-48 },
    { 0x1.6720000000000p+0, -0x1.5a9ded96bc000p-2, -0x1.93f1fd89e8db8p-44 }, { 0x1.6520000000000p+0, -0x1.54e5f19e5c000p-2, 0x1.0e00629cd84fep-45 },
    { 0x1.6340000000000p+0, -0x1.4f81fe4764000p-2, 0x1.7fcf6434ff08dp-45 }, { 0x1.6140000000000p+0, -0x1.49b9feb7c1000p-2, -0x1.dac1c58ab60d7p-44 },
    { 0x1.5f60000000000p+0, -0x1.4446dddb97000p-2, -0x1.d79e34224b4e7p-44 }, { 0x1.5d80000000000p+0, -0x1.3ecc460ef6000p-2, 0x1.6028627c1300fp-47 },
    { 0x1.5ba0000000000p+0, -0x1.394a22c2c7000p-2, 0x1.d44690e981d06p-44 }, { 0x1.59e0000000000p+0, -0x1.341f20bffd000p-2, 0x1.e509c33ca12c2p-45 },
    { 0x1.5800000000000p+0, -0x1.2e8e2bae12000p-2, 0x1.67b1e99b72bd8p-45 }, { 0x1.5640000000000p+0, -0x1.29552f81ff000p-2, -0x1.48d301771c408p-44 },
    { 0x1.5480000000000p+0, -0x1.241558bfd1000p-2, -0x1.00fff3228fcadp-44 }, { 0x1.52a0000000000p+0, -0x1.1e6dd5557e000p-2, -0x1.eb09e3695e5fdp-44 },
    { 0x1.5100000000000p+0, -0x1.1980d2dd42000p-2, -0x1.b7b3a7a361c9ap-45 }, { 0x1.4f40000000000p+0, -0x1.142bfeb9a0000p-2, -0x1.1ce6185b58a9ep-44 },
    { 0x1.4d80000000000p+0, -0x1.0ed005f658000p-2, 0x1.2dc75285aa803p-45 }, { 0x1.4be0000000000p+0, -0x1.09cf9680ff000p-2, 0x1.7831b71987419p-44 },
    { 0x1.4a20000000000p+0, -0x1.0465a08155000p-2, 0x1.905f0ad83878ep-52 }, { 0x1.4880000000000p+0, -0x1.feb0233e60000p-3, -0x1.f316e32d5e8c7p-45 },
    { 0x1.46e0000000000p+0, -0x1.f488311d1c000p-3, 0x1.6da82c5068606p-44 }, { 0x1.4540000000000p+0, -0x1.ea5349e23a000p-3, -0x1.81b934c73ccb5p-44 },
    { 0x1.43a0000000000p+0, -0x1.e0114c5332000p-3, 0x1.a0452642f2ab1p-45 }, { 0x1.4200000000000p+0, -0x1.d5c216b4fc000p-3, 0x1.1ba91bbca681bp-45 },
    { 0x1.4080000000000p+0, -0x1.cc320c0176000p-3, -0x1.409039a653794p-45 }, { 0x1.3ee0000000000p+0, -0x1.c1c909e2d8000p-3, 0x1.0bd1010c910fap-45 },
    { 0x1.3d60000000000p+0, -0x1.b820f2fc7e000p-3, -0x1.42177bcc3821ep-45 }, { 0x1.3be0000000000p+0, -0x1.ae6d25f274000p-3, -0x1.95d95a1c6908ep-46 },
    { 0x1.3a60000000000p+0, -0x1.a4ad8639d6000p-3, 0x1.7469948748b19p-44 }, { 0x1.38e0000000000p+0, -0x1.9ae1f6dee6000p-3, 0x1.21d7c3601090fp-45 },
    { 0x1.3760000000000p+0, -0x1.910a5a830e000p-3, -0x1.e75fb5c93ca03p-48 }, { 0x1.35e0000000000p+0, -0x1.8726935aca000p-3, -0x1.8c4bb263232fbp-44 },
    { 0x1.3460000000000p+0, -0x1.7d36832b90000p-3, 0x1.e3a5d33dd3948p-44 }, { 0x1.3300000000000p+0, -0x1.740f8f5404000p-3, 0x1.0b66c99018aa1p-44 },
    { 0x1.3180000000000p+0, -0x1.6a079d0f7a000p-3, -0x1.5a3f8448d14f5p-44 }, { 0x1.3020000000000p+0, -0x1.60ca8fe886000p-3, 0x1.d42dd78059eb0p-45 },
    { 0x1.2ec0000000000p+0, -0x1.5782cb3092000p-3, 0x1.3a46351794442p-44 }, { 0x1.2d60000000000p+0, -0x1.4e3035ed50000p-3, 0x1.59adbf9390e52p-44 },
    { 0x1.2be0000000000p+0, -0x1.43f837179e000p-3, -0x1.52c0a1a8c730ep-44 }, { 0x1.2aa0000000000p+0, -0x1.3b6a34236e000p-3, -0x1.5238664434197p-49 },
    { 0x1.2940000000000p+0, -0x1.31f693eb1a000p-3, 0x1.a6726e5a396fbp-45 }, { 0x1.27e0000000000p+0, -0x1.2877bbc0b6000p-3, -0x1.74be8dfa16db8p-44 },
    { 0x1.2680000000000p+0, -0x1.1eed90e2dc000p-3, -0x1.615637097648fp-46 }, { 0x1.2540000000000p+0, -0x1.16377fb124000p-3, -0x1.91e1abf41763ep-47 },
    { 0x1.23e0000000000p+0, -0x1.0c976b47be000p-3, 0x1.d20254dcd2c22p-45 }, { 0x1.22a0000000000p+0, -0x1.03cd40a51a000p-3, -0x1.81a979c146707p-44 },
    { 0x1.2160000000000p+0, -0x1.f5f2c61e80000p-4, -0x1.df631d467889cp-45 }, { 0x1.2020000000000p+0, -0x1.e4377a0da4000p-4, -0x1.36e14aae6add5p-45 },
    { 0x1.1ec0000000000p+0, -0x1.d09f72b4c4000p-4, -0x1.048c000354e33p-45 }, { 0x1.1d80000000000p+0, -0x1.beba818148000p-4, 0x1.89b78b6df1f57p-44 },
    { 0x1.1c60000000000p+0, -0x1.ae8e7a1050000p-4, 0x1.437ea278af778p-44 }, { 0x1.1b20000000000p+0, -0x1.9c83311a54000p-4, 0x1.19742dbf9ee2dp-44 },
    { 0x1.19e0000000000p+0, -0x1.8a6377a914000p-4, -0x1.c28bb5a46418ap-44 }, { 0x1.18a0000000000p+0, -0x1.782f1f39bc000p-4, 0x1.0d5f31f4f972cp-44 },
    { 0x1.1780000000000p+0, -0x1.67bb0726ec000p-4, -0x1.f724b69ef5912p-49 }, { 0x1.1640000000000p+0, -0x1.555efe40b4000p-4, -0x1.0b4978c868e23p-44 },
    { 0x1.1520000000000p+0, -0x1.44c6dfb9b8000p-4, 0x1.3f34507cbbd76p-45 }, { 0x1.1400000000000p+0, -0x1.341d7961bc000p-4, -0x1.1d09299837610p-44 },
    { 0x1.12c0000000000p+0, -0x1.2185b3b75c000p-4, 0x1.e3189f8f32304p-44 }, { 0x1.11a0000000000p+0, -0x1.10b75afd68000p-4, 0x1.f39e8ccf1a6e1p-44 },
    { 0x1.1080000000000p+0, -0x1.ffae9119b8000p-5, -0x1.303374262c554p-45 }, { 0x1.0f60000000000p+0, -0x1.ddcaadb470000p-5, 0x1.0e4f7b2a48432p-45 },
    { 0x1.0e40000000000p+0, -0x1.bbc2bfc450000p-5, 0x1.7d18691417dafp-46 }, { 0x1.0d20000000000p+0, -0x1.99967a4f28000p-5, -0x1.8e432ed72ea8ap-44 },
    { 0x1.0c00000000000p+0, -0x1.77458f6330000p-5, 0x1.181dce586af09p-44 }, { 0x1.0b00000000000p+0, -0x1.58a5bafc90000p-5, 0x1.b2b739570ad39p-45 },
    { 0x1.09e0000000000p+0, -0x1.360ebf5d80000p-5, -0x1.bb2b2503a5a59p-44 }, { 0x1.08c0000000000p+0, -0x1.1352378598000p-5, 0x1.c1ac3b71fa59bp-46 },
    { 0x1.07c0000000000p+0, -0x1.e8a3ee30d0000p-6, 0x1.1a9fa3de53900p-45 }, { 0x1.06a0000000000p+0, -0x1.a29b453fd0000p-6, 0x1.24488f73b23adp-44 },
    { 0x1.05a0000000000p+0, -0x1.641a176270000p-6, -0x1.adec6522ee537p-47 }, { 0x1.04a0000000000p+0, -0x1.255ba259f0000p-6, -0x1.e38e08390cc75p-44 },
    { 0x1.0380000000000p+0, -0x1.bcf712c740000p-7, -0x1.c25e097bd9771p-46 }, { 0x1.0280000000000p+0, -0x1.3e7295d260000p-7, 0x1.609c1ff29a114p-45 },
    { 0x1.0180000000000p+0, -0x1.7ee11ebd80000p-8, -0x1.749d3c2d23a07p-47 }, { 0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0 },
    { 0x1.0000000000000p+0, 0x0.0p+0, 0x0.0p+0 }, { 0x1.fa20000000000p-1, 0x1.7a2c82e220000p-7, -0x1.a736e8e4ab98bp-44 },
    { 0x1.f640000000000p-1, 0x1.3b024b78c0000p-6, 0x1.59a5e23a02f83p-44 }, { 0x1.f260000000000p-1, 0x1.b9e8027e20000p-6, -0x1.b9c9bb4f4fcfcp-44 },
    { 0x1.eea0000000000p-1, 0x1.1ad398c6d0000p-5, -0x1.53c3692e2dde5p-44 }, { 0x1.eae0000000000p-1, 0x1.592bbc1520000p-5, 0x1.5c8f0d4e58c9fp-45 },
    { 0x1.e740000000000p-1, 0x1.95e430f8d0000p-5, -0x1.ba22cf76874ddp-45 }, { 0x1.e3a0000000000p-1, 0x1.d310ba2048000p-5, -0x1.52f56484a2ce1p-44 },
    { 0x1.e020000000000p-1, 0x1.0748836298000p-4, -0x1.bf52a3dd04986p-44 }, { 0x1.dca0000000000p-1, 0x1.254062f0a8000p-4, 0x1.416fe50bf3c56p-44 },
    { 0x1.d920000000000p-1, 0x1.4370ce02b8000p-4, -0x1.0c1308315b2d0p-47 }, { 0x1.d5c0000000000p-1, 0x1.60c38ba798000p-4, 0x1.45cb10ebb04a5p-44 },
    { 0x1.d280000000000p-1, 0x1.7d33687c28000p-4, 0x1.3c88c3e706706p-44 }, { 0x1.cf20000000000p-1, 0x1.9af124d64c000p-4, 0x1.897585039dcc9p-46 },
    { 0x1.cbe0000000000p-1, 0x1.b7c9832f58000p-4, 0x1.a026b11277c2dp-52 }, { 0x1.c8c0000000000p-1, 0x1.d3b73f37e0000p-4, 0x1.f9a8099ed2804p-44 },
    { 0x1.c580000000000p-1, 0x1.f0f70cdd98000p-4, 0x1.2e31f6c272c1ep-44 }, { 0x1.c260000000000p-1, 0x1.06a4d1d26c000p-3, 0x1.7964dd105c4b2p-45 },
    { 0x1.bf60000000000p-1, 0x1.1454d89538000p-3, -0x1.7c74877e09501p-44 }, { 0x1.bc40000000000p-1, 0x1.22aff2ddbe000p-3, -0x1.a3c2a6b069620p-45 },
    { 0x1.b960000000000p-1, 0x1.2ffbf29a66000p-3, 0x1.16e4b9de5d43bp-45 }, { 0x1.b660000000000p-1, 0x1.3df3ab1350000p-3, 0x1.7da75b0836142p-45 },
    { 0x1.b380000000000p-1, 0x1.4b6d6fefe2000p-3, 0x1.522ecf56e7952p-46 }, { 0x1.b0a0000000000p-1, 0x1.58fe0e4c62000p-3, 0x1.d5bdfddc3fdafp-44 },
    { 0x1.adc0000000000p-1, 0x1.66a5d42a3a000p-3, 0x1.a68933aa00298p-44 }, { 0x1.ab00000000000p-1, 0x1.73cb9074fe000p-3, -0x1.d66a90d0005a6p-44 },
    { 0x1.a820000000000p-1, 0x1.81a18b4220000p-3, 0x1.4d345155726adp-45 }, { 0x1.a580000000000p-1, 0x1.8e588ebac2000p-3, 0x1.b7d5cab2d1140p-44 },
    { 0x1.a2c0000000000p-1, 0x1.9bc062f270000p-3, -0x1.e2c9f9fd864adp-46 }, { 0x1.a020000000000p-1, 0x1.a8a14ffee6000p-3, 0x1.af5f2ba95e8bbp-45 },
    { 0x1.9d80000000000p-1, 0x1.b5971a213a000p-3, 0x1.9b50e83aa91dfp-44 }, { 0x1.9ae0000000000p-1, 0x1.c2a2056106000p-3, -0x1.b027c66fb405bp-45 },
    { 0x1.9860000000000p-1, 0x1.cf21d5ecba000p-3, 0x1.4c9ba732fcff7p-44 }, { 0x1.95c0000000000p-1, 0x1.dc56cae452000p-3, 0x1.eb37aa24e1817p-44 },
    { 0x1.9340000000000p-1, 0x1.e8ff2622ba000p-3, 0x1.78e13d33981e5p-44 }, { 0x1.90e0000000000p-1, 0x1.f518262c38000p-3, 0x1.04217142ba112p-48 },
    { 0x1.8e60000000000p-1, 0x1.00f40470c7000p-2, 0x1.921a5f3a45f05p-45 }, { 0x1.8c00000000000p-1, 0x1.07138604d6000p-2, -0x1.e76324e912b17p-44 },
    { 0x1.89a0000000000p-1, 0x1.0d3c7586cd000p-2, 0x1.790b213085e60p-44 }, { 0x1.8740000000000p-1, 0x1.136ef02e83000p-2, -0x1.bd05830e58250p-44 },
    { 0x1.8500000000000p-1, 0x1.1956d3b9bc000p-2, 0x1.7d2f73ad1aa14p-45 }, { 0x1.82a0000000000p-1, 0x1.1f9c39f74c000p-2, 0x1.55d515541d5d7p-44 },
    { 0x1.8060000000000p-1, 0x1.2596410df9000p-2, 0x1.8e7c177a43938p-44 }, { 0x1.7e20000000000p-1, 0x1.2b9943b06c000p-2, -0x1.450053120cc49p-45 },
    { 0x1.7be0000000000p-1, 0x1.31a55d07a8000p-2, 0x1.642a204b4eee8p-44 }, { 0x1.79c0000000000p-1, 0x1.3763e64645000p-2, 0x1.18b1f291dcb56p-44 },
    { 0x1.77a0000000000p-1, 0x1.3d2abb3b3b000p-2, 0x1.37bbee1a39cd8p-44 }, { 0x1.7560000000000p-1, 0x1.4351b33744000p-2, -0x1.474d03d2d95b8p-46 },
};

} // namespace fastmath

/** e^x for x <= 700 (0 below -700): x = (64 m + j) ln2 / 64 + r with |r| <= ln2 / 128, then
    e^x = 2^m 2^(j/64) e^r with e^r - 1 by its series to r^5 (truncation below 4e-17). */
inline double expFast (double x) noexcept
{
    // Written as a negated comparison so that NaN also returns 0, as does -700 itself. The cut-off
    // also keeps the exponent built below in the normal range: just above -700, k is about -64633,
    // so m is -1010 and the biased exponent is 13.
    if (! (x > -700.0))
        return 0.0;
    constexpr double toSteps = 92.332482616893658;              // 64 / ln 2
    constexpr double stepHi = 0x1.62e42feep-7;                  // ln 2 / 64, leading bits (k * stepHi exact)
    constexpr double stepLo = 0x1.a39ef35793c76p-39;            // ln 2 / 64 - stepHi
    // This is 1.5 * 2^52. Doubles between 2^52 and 2^53 are spaced exactly 1 apart, and starting
    // in the middle leaves room for negative steps as well as positive ones.
    constexpr double round = 0x1.8p52;                          // adding this rounds to an integer
    // The sum drops the fraction and the subtraction brings back the whole number. For x = 1,
    // 92.33 becomes 92, which splits into m = 1 and j = 28, as 64 + 28 = 92.
    const double kd = (x * toSteps + round) - round;
    const auto k = (std::int64_t) kd;
    // Taking off the high part first cancels the leading digits of x without error: |k| stays
    // below 2^16 and stepHi has 32 significant bits, so their product fits in a double. The low
    // part then corrects what is left. For x = 1, r comes out near 0.0036.
    const double r = (x - kd * stepHi) - kd * stepLo;
    const double r2 = r * r;
    // The leading 1 of the series is left out, so p stays about as small as r and its rounding
    // error hardly counts once it is scaled by t. Grouping the terms in pairs shortens the chain
    // of operations that wait on one another.
    const double p = r + r2 * (0.5 + r * (1.0 / 6.0)) + (r2 * r2) * (1.0 / 24.0 + r * (1.0 / 120.0));
    // The mask gives a remainder from 0 to 63 for negative k too, and it agrees with the shift
    // below, which rounds down: k = -1 gives j = 63 and m = -1, and -64 + 63 = -1.
    const double t = fastmath::EXP2_64[k & 63];
    // Builds the double 2^m from its bits: the exponent field holds m + 1023, and the sign and
    // fraction stay zero. With x at most 700, m is at most 1009 and the field at most 2032, below
    // the 2047 reserved for infinity and NaN.
    const std::uint64_t bits = (std::uint64_t) ((k >> 6) + 1023) << 52;
    double scale;
    std::memcpy (&scale, &bits, sizeof scale);
    // Adding t last keeps the rounding near that of a single addition, and multiplying by a power
    // of two is exact here. For x = 1 this is 1.35426 * 1.003607 * 2, about 2.71828.
    return (t + t * p) * scale;
}

/** ln x for finite x >= 2^-1022 (no zero, negative or subnormal x): x = 2^k z with z in [0.6875, 1.375),
    then ln x = k ln2 + ln(1 / invc) + ln(1 + r) with r = z invc - 1 (|r| <= 2^-7, worked out exactly from z
    split so that each part's product with invc is exact) and ln(1 + r) by its series to r^8 (truncation
    below 2^-60 of r). */
inline double logFast (double x) noexcept
{
    // Counting from 0.6875 instead of 1 puts the values on both sides of 1 in the same octave with
    // k = 0. Otherwise an x just below 1 would get k = -1, and two nearly equal logs would cancel
    // and lose digits.
    constexpr std::uint64_t off = 0x3fe6000000000000ull;   // the bits of 0.6875
    constexpr double ln2Hi = 0x1.62e42fefa3800p-1;         // ln 2, leading bits (k * ln2Hi exact)
    constexpr double ln2Lo = 0x1.ef35793c76730p-45;        // ln 2 - ln2Hi
    std::uint64_t ix;
    std::memcpy (&ix, &x, sizeof ix);
    // After this subtraction the top 12 bits hold k and the next seven hold the cell number. For x
    // = 3 that gives k = 2 and cell 16.
    const std::uint64_t tmp = ix - off;
    // The mask limits the index to 0..127, the exact extent of the table.
    const auto& cell = fastmath::LOG_CELLS[(tmp >> 45) & 127];
    // The shift is done on a signed value so that k comes out negative for x below 0.6875: x = 0.5
    // gives k = -1 and z = 1.
    const double kd = (double) ((std::int64_t) tmp >> 52);
    // Removes only the k part from the exponent and leaves the fraction bits of x alone, so z is
    // exact. For x = 3, z is 0.75, as 4 * 0.75 = 3.
    const std::uint64_t iz = ix - (tmp & (0xfffull << 52));
    const std::uint64_t izh = iz & ~0xfffull;               // z's leading 41 bits
    double z, zh;
    std::memcpy (&z, &iz, sizeof z);
    std::memcpy (&zh, &izh, sizeof zh);
    // The first product lies close to 1, so subtracting 1 is exact as well and leaves just the
    // small difference. For x = 3, 0.75 * 1.330078125 - 1 = -0.00244140625. The bound of 2^-7 is
    // approached at the upper end of cell 80, where invc is 1 and the cell is 1/128 wide.
    const double r = (zh * cell.invc - 1.0) + (z - zh) * cell.invc;
    const double r2 = r * r;
    // Holds the series from -r^2 / 2 to -r^8 / 8. The first term, r, is missing on purpose: it is
    // added to w separately so that its rounding error can be recovered.
    const double tail = r2 * ((-0.5 + r * (1.0 / 3.0)) + r2 * (-0.25 + r * 0.2)
                              + (r2 * r2) * ((-1.0 / 6.0 + r * (1.0 / 7.0)) + r2 * -0.125));
    // Both ln2Hi and logHi are multiples of 2^-42 and the sum stays below 2^10, so it needs no
    // more than 52 bits. For x in cells 79 and 80 with k = 0, w is 0 and the result rests on r and
    // tail alone, which keeps full relative precision near 1 and makes ln 1 exactly 0.
    const double w = kd * ln2Hi + cell.logHi;   // exact
    const double hi = w + r;
    const double lo = (w - hi) + r;             // what hi lost (|w| >= |r| or w = 0)
    // The small terms are added together before they meet hi, so only the last addition rounds at
    // the size of the result. For x = 3 the parts are about 1.386294 - 0.285238 - 0.002444 =
    // 1.098612.
    return hi + (lo + kd * ln2Lo + cell.logLo + tail);
}

} // namespace zv::fx
