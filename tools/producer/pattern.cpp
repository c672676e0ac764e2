// Pictures the producer shows: test patterns drawn in RGB and still images from binary PPM files.
#include "producer.h"

#include "diag.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// Fills a caller's ProducerPicture, packed rows of R, G, B bytes, with a drawn pattern, a file's
// contents or a scaled copy. The drawing and scaling functions take the size from the picture they
// are given, so it must be allocated first, while producerLoadPPM allocates its own. Drawn and
// scaled pixels go through putPixel, and the loader reads straight into the buffer. Whoever
// receives a picture releases it with producerPictureFree.
bool producerPictureAlloc(ProducerPicture* pic, uint32_t width, uint32_t height)
{
    // Cleared without freeing, so a picture that still owns pixels must be freed before it is
    // passed in. After any failure it is empty and can still be given to producerPictureFree.
    pic->width = pic->height = 0;
    pic->rgb = nullptr;
    // The product is taken in 64 bits: 65536 x 65536 would wrap to 0 in 32 bits and pass the
    // limit.
    if (width == 0 || height == 0 || (uint64_t)width * height > PRODUCER_PICTURE_MAX_PIXELS) {
        DIAG('E', "picture size %ux%u out of range (at most %llu pixels)", width, height,
             (unsigned long long)PRODUCER_PICTURE_MAX_PIXELS);
        return false;
    }
    pic->rgb = (uint8_t*)calloc((size_t)width * height, 3);
    if (!pic->rgb) {
        DIAG('E', "out of memory for a %ux%u picture", width, height);
        return false;
    }
    pic->width = width;
    pic->height = height;
    return true;
}

void producerPictureFree(ProducerPicture* pic)
{
    free(pic->rgb);
    pic->rgb = nullptr;
    pic->width = pic->height = 0;
}

// Checks no bounds: the caller keeps x below the width and y below the height. With width 100,
// pixel (5, 2) starts at byte 3 * 205 = 615.
static void putPixel(ProducerPicture* pic, uint32_t x, uint32_t y, const uint8_t* c)
{
    memcpy(pic->rgb + 3 * ((size_t)y * pic->width + x), c, 3);
}

static const uint8_t barColours[8][3] = {
    {255, 255, 255}, {255, 255, 0}, {0, 255, 255}, {0, 255, 0},
    {255, 0, 255},   {255, 0, 0},   {0, 0, 255},   {0, 0, 0},
};

void producerDrawBars(ProducerPicture* pic)
{
    for (uint32_t y = 0; y < pic->height; y++)
        for (uint32_t x = 0; x < pic->width; x++)
            putPixel(pic, x, y, barColours[(uint64_t)x * 8 / pic->width]);
}

static uint8_t ramp(uint32_t i, uint32_t n)
{
    // Dividing by n - 1 lets the last index reach 255 exactly; a single row or column gives 0
    // instead of dividing by zero.
    return n > 1 ? (uint8_t)((uint64_t)i * 255 / (n - 1)) : 0;
}

void producerDrawGradient(ProducerPicture* pic)
{
    for (uint32_t y = 0; y < pic->height; y++)
        for (uint32_t x = 0; x < pic->width; x++) {
            uint8_t c[3] = {ramp(x, pic->width), ramp(y, pic->height), 0};
            putPixel(pic, x, y, c);
        }
}

void producerDrawMoving(ProducerPicture* pic, uint64_t frame)
{
    static const uint8_t ground[3] = {16, 24, 64};
    static const uint8_t white[3] = {255, 255, 255};
    uint32_t w = pic->width, h = pic->height;
    uint64_t step = w / 128 ? w / 128 : 1;  // pixels a frame
    // Rounded down, so seven bars may not fill the width: at 1920 a bar is 274 pixels, and the
    // last two columns start the first colour again.
    uint64_t barWidth = w / 7 ? w / 7 : 1;
    uint32_t bandTop = h / 8, bandEnd = h * 3ull / 8;
    for (uint32_t y = 0; y < h; y++)
        for (uint32_t x = 0; x < w; x++) {
            bool band = y >= bandTop && y < bandEnd;
            // The first seven bars: the band never shows black.
            putPixel(pic, x, y, band ? barColours[((x + frame * step) / barWidth) % 7] : ground);
        }

    // A square that goes from side to side and back, below the band.
    uint32_t side = (w < h ? w : h) / 6;
    if (side == 0)
        side = 1;
    uint64_t travel = w - side;  // side <= w
    // The position runs over a there-and-back cycle of 2 * travel, and its second half is
    // mirrored. At 1920 x 1080 side is 180, travel 1740 and step 15: frame 116 touches the right
    // edge, and frame 150 gives pos 2250, so x0 = 1230. A travel of 0 would make the modulo divide
    // by zero.
    uint64_t pos = travel ? frame * step % (2 * travel) : 0;
    uint64_t x0 = pos <= travel ? pos : 2 * travel - pos;
    uint32_t y0 = h * 5ull / 8 < side / 2 ? 0 : (uint32_t)(h * 5ull / 8 - side / 2);
    for (uint32_t y = y0; y < h && y < y0 + side; y++)
        for (uint64_t x = x0; x < w && x < x0 + side; x++)
            putPixel(pic, (uint32_t)x, y, white);
}

// Skips blanks and "#" comments up to the next token of a PPM header.
static void skipSpace(FILE* f)
{
    int c;
    while ((c = getc(f)) != EOF) {
        if (c == '#') {
            while ((c = getc(f)) != EOF && c != '\n')
                ;
        } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') {
            ungetc(c, f);
            return;
        }
    }
}

// A decimal header number of up to 9 digits.
static bool readNumber(FILE* f, uint32_t* out)
{
    skipSpace(f);
    uint32_t v = 0;
    int digits = 0, c;
    while ((c = getc(f)) != EOF && c >= '0' && c <= '9') {
        // Nine digits stay below 2^32, so v cannot overflow.
        if (++digits > 9)
            return false;
        v = v * 10 + (uint32_t)(c - '0');
    }
    // The character that ended the number goes back, since producerLoadPPM must check the one
    // after maxval itself.
    if (c != EOF)
        ungetc(c, f);
    *out = v;
    return digits > 0;
}

bool producerLoadPPM(const char* path, ProducerPicture* pic)
{
    pic->width = pic->height = 0;
    pic->rgb = nullptr;
    FILE* f = fopen(path, "rb");
    if (!f) {
        int err = errno;
        DIAG('E', "cannot open %s: %d %s", path, err, strerror(err));
        return false;
    }
    char magic[2];
    uint32_t w = 0, h = 0, maxval = 0;
    if (fread(magic, 1, 2, f) != 2 || magic[0] != 'P' || magic[1] != '6') {
        DIAG('E', "%s is not a binary PPM (P6)", path);
        fclose(f);
        return false;
    }
    if (!readNumber(f, &w) || !readNumber(f, &h) || !readNumber(f, &maxval)) {
        DIAG('E', "%s: bad PPM header", path);
        fclose(f);
        return false;
    }
    // skipSpace would be wrong here: the first pixel byte may itself equal a blank or '#', and
    // would be swallowed.
    int c = getc(f);  // exactly one blank ends the header
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
        DIAG('E', "%s: bad PPM header", path);
        fclose(f);
        return false;
    }
    if (maxval != 255) {
        DIAG('E', "%s: maxval %u, only 255 is supported", path, maxval);
        fclose(f);
        return false;
    }
    if (!producerPictureAlloc(pic, w, h)) {
        fclose(f);
        return false;
    }
    size_t n = (size_t)w * h * 3;
    if (fread(pic->rgb, 1, n, f) != n) {
        DIAG('E', "%s: pixel data shorter than %ux%u", path, w, h);
        producerPictureFree(pic);
        fclose(f);
        return false;
    }
    fclose(f);
    return true;
}

void producerScalePicture(const ProducerPicture* src, ProducerPicture* dst)
{
    for (uint32_t y = 0; y < dst->height; y++) {
        // Rounds down, so sy stays below src->height: 2 rows scaled to 4 are read as 0, 0, 1, 1,
        // and 4 scaled to 2 as 0, 2.
        uint32_t sy = (uint32_t)((uint64_t)y * src->height / dst->height);
        for (uint32_t x = 0; x < dst->width; x++) {
            uint32_t sx = (uint32_t)((uint64_t)x * src->width / dst->width);
            putPixel(dst, x, y, src->rgb + 3 * ((size_t)sy * src->width + sx));
        }
    }
}
