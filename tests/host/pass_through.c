/* A stereo pass-through LV2 plug-in: the smallest plug-in a host can load, used to put a second LV2 bundle
   beside Kestrow's when the life-cycle host is tested. */

#include <lv2/core/lv2.h>

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#define PASS_THROUGH_URI "https://kestrow.audio/a-test/pass-through"

enum { IN_L, IN_R, OUT_L, OUT_R, PORTS };

typedef struct
{
    const float* in[2];
    float* out[2];
} PassThrough;

static LV2_Handle instantiate (const LV2_Descriptor* d, double rate, const char* bundle, const LV2_Feature* const* features)
{
    (void) d;
    (void) rate;
    (void) bundle;
    (void) features;
    return calloc (1, sizeof (PassThrough));
}

static void connect_port (LV2_Handle h, uint32_t port, void* data)
{
    PassThrough* p = (PassThrough*) h;
    if (port == IN_L || port == IN_R)
        p->in[port - IN_L] = (const float*) data;
    else if (port == OUT_L || port == OUT_R)
        p->out[port - OUT_L] = (float*) data;
}

static void run (LV2_Handle h, uint32_t frames)
{
    PassThrough* p = (PassThrough*) h;
    for (int c = 0; c < 2; ++c)
        if (p->in[c] != NULL && p->out[c] != NULL && p->in[c] != p->out[c])
            memmove (p->out[c], p->in[c], frames * sizeof (float));
}

static void cleanup (LV2_Handle h) { free (h); }

static const LV2_Descriptor descriptor = { PASS_THROUGH_URI, instantiate, connect_port, NULL, run, NULL, cleanup, NULL };

LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor (uint32_t index) { return index == 0 ? &descriptor : NULL; }
