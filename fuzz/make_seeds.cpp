// Writes the seeds of the fuzz targets into DIR/region, DIR/spice_link and DIR/spice_session:
//   make_seeds DIR
// Each seed is a well-formed input (or a known hostile one) in the layout its target documents, so
// that fuzzing starts from every frame type and encoding and from every message the client knows.
#include "PLORATHeader.h"

#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>
#include <spice/enums.h>
#include <spice/protocol.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;
std::string gDir;

void put8(Bytes& b, uint8_t v) { b.push_back(v); }
void put16(Bytes& b, uint16_t v) { put8(b, (uint8_t)v), put8(b, (uint8_t)(v >> 8)); }
void put32(Bytes& b, uint32_t v) { put16(b, (uint16_t)v), put16(b, (uint16_t)(v >> 16)); }
void put64(Bytes& b, uint64_t v) { put32(b, (uint32_t)v), put32(b, (uint32_t)(v >> 32)); }
void append(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }
Bytes cat(Bytes a, const Bytes& b)
{
    append(a, b);
    return a;
}

void save(const char* target, const std::string& name, const Bytes& b)
{
    std::string dir = gDir + "/" + target;
    mkdir(gDir.c_str(), 0755);
    mkdir(dir.c_str(), 0755);
    std::string path = dir + "/" + name;
    FILE* f = fopen(path.c_str(), "wb");
    if (!f || fwrite(b.data(), 1, b.size(), f) != b.size()) {
        perror(path.c_str());
        return;
    }
    fclose(f);
}

// ---- region images ----

struct Frame {
    uint32_t type, comp, width, height, stride;
    uint64_t frames;
};

Bytes header(const Frame& f)
{
    Bytes b(PLORAT_MAGIC, PLORAT_MAGIC + PLORAT_MAGIC_LEN);
    b.resize(20, 0);
    put32(b, 1);  // version
    put32(b, f.type);
    put32(b, f.comp);
    put32(b, f.width);
    put32(b, f.height);
    put32(b, f.stride);
    put32(b, 0);
    put64(b, f.frames);
    put64(b, 0);  // clientFrame
    put32(b, 0);  // dataLen
    put32(b, 0);
    return b;
}

// One commit of the region target: header, flags, offset, length, data.
Bytes commit(const Frame& f, const Bytes& data, uint8_t flags = 0, uint32_t offset = 0)
{
    Bytes b = header(f);
    put8(b, flags);
    put8(b, (uint8_t)offset);
    put8(b, (uint8_t)(offset >> 8));
    put8(b, (uint8_t)(offset >> 16));
    put16(b, (uint16_t)data.size());
    append(b, data);
    return b;
}

// Unencoded bytes the viewer reads for a small frame, with a black band for the run encoder.
Bytes pixels(size_t n)
{
    Bytes b(n);
    for (size_t i = 0; i < n; ++i)
        b[i] = (i / 3) % 7 == 3 ? 0 : (uint8_t)(i * 37 + 11) | 1;
    return b;
}

// The producer's encoding: all-zero groups as run markers, the rest as literals.
Bytes encodeRuns(const Bytes& raw)
{
    Bytes out;
    size_t groups = raw.size() / 3;
    for (size_t g = 0; g < groups;) {
        const uint8_t* p = &raw[3 * g];
        if (p[0] | p[1] | p[2]) {
            out.insert(out.end(), p, p + 3);
            ++g;
            continue;
        }
        size_t run = 0;
        while (g + run < groups && run < 65535 && !(raw[3 * (g + run)] | raw[3 * (g + run) + 1] | raw[3 * (g + run) + 2]))
            ++run;
        put8(out, 0), put8(out, 0), put8(out, 0);
        put16(out, (uint16_t)run);
        g += run;
    }
    return out;
}

size_t bytesRead(const Frame& f)
{
    size_t w = f.width, h = f.height, s = f.stride;
    switch (f.type) {
    case FRAME_TYPE_ARGB: return s * h * 4;
    case FRAME_TYPE_RGB:
    case FRAME_TYPE_XOR: return s * h * 3;
    case FRAME_TYPE_YUV420P: return w * h + 2 * ((w * h) / 4) + s;
    case FRAME_TYPE_ARGB10: return (h - 1) * s * 4 + w * 4;
    }
    return 0;
}

Bytes frameData(const Frame& f)
{
    Bytes raw = pixels(bytesRead(f));
    bool encoded = f.comp == FRAME_COMP_BLACK_RLE &&
                   (f.type == FRAME_TYPE_ARGB || f.type == FRAME_TYPE_RGB || f.type == FRAME_TYPE_XOR);
    return encoded ? encodeRuns(raw) : raw;
}

void regionSeeds()
{
    const char* names[] = {"invalid", "argb", "rgb", "yuv420p", "argb10", "xor"};
    for (uint32_t type = FRAME_TYPE_ARGB; type < FRAME_TYPE_MAX; ++type)
        for (uint32_t comp = FRAME_COMP_NONE; comp < FRAME_COMP_MAX; ++comp) {
            Frame f{type, comp, 16, 8, type == FRAME_TYPE_ARGB10 ? 20u : 16u, 1};
            save("region", std::string(names[type]) + (comp ? "-rle" : "-plain"), commit(f, frameData(f)));
        }

    // Odd sizes, where texture rows get gaps and chroma planes round.
    Frame odd{FRAME_TYPE_RGB, FRAME_COMP_NONE, 101, 3, 101, 5};
    save("region", "rgb-odd-width", commit(odd, frameData(odd)));
    Frame yuvOdd{FRAME_TYPE_YUV420P, FRAME_COMP_NONE, 7, 5, 9, 1};
    save("region", "yuv420p-odd", commit(yuvOdd, frameData(yuvOdd)));

    // A stream: a format change at the same size, a counter that goes down, an XOR run from 1.
    Bytes stream;
    Frame a{FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 12, 6, 12, 1};
    Frame b{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 12, 6, 12, 2};
    Frame c{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 12, 6, 12, 1};
    Frame x1{FRAME_TYPE_XOR, FRAME_COMP_NONE, 12, 6, 12, 1};
    Frame x2{FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, 12, 6, 12, 2};
    for (const Frame* f : {&a, &b, &c, &x1, &x2})
        append(stream, commit(*f, frameData(*f), 2));
    save("region", "stream-format-changes", stream);

    // Known hostile headers: products that wrap 32 bits, zero and maximal fields.
    Frame wrap{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 0x40000001u, 0x40000020u, 0x20000010u, 1};
    save("region", "wrap-argb10", commit(wrap, Bytes(64, 0x41)));
    Frame wrapRgb{FRAME_TYPE_RGB, FRAME_COMP_NONE, 0x55555556u, 3, 0x55555556u, 1};
    save("region", "wrap-rgb", commit(wrapRgb, Bytes(64, 0x42)));
    Frame wrapRow{FRAME_TYPE_ARGB10, FRAME_COMP_NONE, 1, 2, 0x40000000u, 1};  // 4 GiB + 4 bytes, 4 in 32 bits
    save("region", "wrap-argb10-row-distance", commit(wrapRow, Bytes(8, 0x43)));
    Frame over{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 2048, 2048, 2048, 1};  // 72 bytes more than the region
    save("region", "argb-72-bytes-too-many", commit(over, Bytes(16, 0x44)));
    Frame zero{FRAME_TYPE_ARGB, FRAME_COMP_NONE, 0, 0, 0, 0};
    save("region", "zero-fields", commit(zero, Bytes()));
    Frame max{0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, 0xFFFFFFFFu, ~0ull};
    save("region", "max-fields", commit(max, Bytes(16, 0xFF)));

    // Run markers that would carry the expansion past the buffer, and literals at the region's end.
    Frame big{FRAME_TYPE_XOR, FRAME_COMP_BLACK_RLE, 2000, 2000, 2000, 1};
    Bytes runs;
    for (int i = 0; i < 4; ++i)
        put8(runs, 0), put8(runs, 0), put8(runs, 0), put16(runs, 0xFFFF);
    save("region", "runs-past-buffer", commit(big, runs));
    // The target sizes its region to the input (rounded up to 8 bytes): the offset puts the two bytes
    // at the end of that region.
    Bytes tail = {0x11, 0x22};
    size_t regionData = (commit(big, tail).size() + 7) / 8 * 8;
    save("region", "literal-at-region-end", commit(big, tail, 0, (uint32_t)regionData - 2));

    // The header rewritten while the frame is drawn.
    Frame rw{FRAME_TYPE_RGB, FRAME_COMP_BLACK_RLE, 16, 8, 16, 1};
    Bytes rwData = header(Frame{FRAME_TYPE_ARGB10, 0, 0xFFFF, 0xFFFF, 0xFFFF, 9});
    append(rwData, frameData(rw));
    save("region", "header-rewritten-while-drawn", commit(rw, rwData, 1));
}

// ---- SPICE servers ----

Bytes keyDer()
{
    static Bytes der;
    if (der.empty()) {
        EVP_PKEY* key = EVP_RSA_gen(1024);
        unsigned char* p = nullptr;
        int len = i2d_PUBKEY(key, &p);
        der.assign(p, p + (len > 0 ? len : 0));
        der.resize(SPICE_TICKET_PUBKEY_BYTES, 0);
        OPENSSL_free(p);
        EVP_PKEY_free(key);
    }
    return der;
}

// The server's answer to a link: header, reply with key and capability counts, words, result.
Bytes linkAnswer(uint32_t commonCaps = 0, uint32_t channelCaps = 0, uint32_t result = SPICE_LINK_ERR_OK)
{
    Bytes b;
    put32(b, SPICE_MAGIC);
    put32(b, SPICE_VERSION_MAJOR);
    put32(b, SPICE_VERSION_MINOR);
    put32(b, sizeof(SpiceLinkReply) + 4 * (commonCaps + channelCaps));
    put32(b, SPICE_LINK_ERR_OK);
    append(b, keyDer());
    put32(b, commonCaps);
    put32(b, channelCaps);
    put32(b, sizeof(SpiceLinkReply));
    for (uint32_t i = 0; i < commonCaps + channelCaps; ++i)
        put32(b, 0xF);
    put32(b, result);
    return b;
}

Bytes msg(uint16_t type, const Bytes& body, uint32_t size)
{
    Bytes b;
    put64(b, 0);
    put16(b, type);
    put32(b, size);
    put32(b, 0);
    append(b, body);
    return b;
}
Bytes msg(uint16_t type, const Bytes& body) { return msg(type, body, (uint32_t)body.size()); }

Bytes ping(uint32_t id, size_t extra = 0)
{
    Bytes b;
    put32(b, id);
    put64(b, 0x1122334455667788ull);
    b.resize(b.size() + extra, 0xEE);
    return msg(SPICE_MSG_PING, b);
}

Bytes setAck(uint32_t generation, uint32_t window)
{
    Bytes b;
    put32(b, generation);
    put32(b, window);
    return msg(SPICE_MSG_SET_ACK, b);
}

Bytes notify(const char* text)
{
    Bytes b;
    put64(b, 1);
    put32(b, 1);
    put32(b, 2);
    put32(b, 0);
    put32(b, (uint32_t)strlen(text));
    b.insert(b.end(), text, text + strlen(text) + 1);
    return msg(SPICE_MSG_NOTIFY, b);
}

Bytes mainInit(uint32_t mouseMode)
{
    Bytes b;
    put32(b, 0xC0FFEE);
    put32(b, 1);
    put32(b, 3);
    put32(b, mouseMode);
    for (int i = 0; i < 4; ++i)
        put32(b, 0);
    return msg(SPICE_MSG_MAIN_INIT, b);
}

Bytes inputsMsg(uint16_t type)
{
    Bytes b;
    put16(b, 0x0003);
    return msg(type, b);
}

Bytes session(uint8_t mode, const Bytes& main, const Bytes& inputs)
{
    Bytes b;
    put8(b, mode);
    put16(b, (uint16_t)main.size());
    append(b, main);
    append(b, inputs);
    return b;
}

void spiceSeeds()
{
    save("spice_link", "linked", linkAnswer());
    save("spice_link", "linked-with-caps", linkAnswer(1, 2));
    save("spice_link", "permission-denied", linkAnswer(0, 0, SPICE_LINK_ERR_PERMISSION_DENIED));
    save("spice_link", "result-redq", linkAnswer(0, 0, SPICE_MAGIC));

    // From the main init to a linked, initialised inputs channel, then the common messages.
    Bytes main;
    append(main, mainInit(SPICE_MOUSE_MODE_SERVER));
    append(main, setAck(1, 3));
    append(main, ping(1));
    append(main, notify("hello"));
    append(main, ping(2, 2000));  // more bytes behind the record, dropped
    Bytes inputs = linkAnswer();
    append(inputs, inputsMsg(SPICE_MSG_INPUTS_INIT));
    append(inputs, inputsMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS));
    append(inputs, msg(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {}));
    append(inputs, ping(3));
    save("spice_session", "from-main-init", session(0, main, inputs));

    // Both channels linked and initialised: every common message, unknown ones, wrong order.
    Bytes m2, i2;
    append(m2, setAck(2, 1));
    append(m2, ping(4, 8));
    append(m2, notify(""));
    append(m2, mainInit(SPICE_MOUSE_MODE_CLIENT));  // a second init is dropped
    append(m2, msg(999, Bytes(20, 0x55)));
    append(m2, msg(SPICE_MSG_DISCONNECTING, {}));
    append(i2, inputsMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS));
    append(i2, setAck(3, 0));
    append(i2, msg(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {}));
    append(i2, inputsMsg(SPICE_MSG_INPUTS_INIT));  // a second init ends the step
    save("spice_session", "initialised-channels", session(3, m2, i2));

    // The inputs channel before its init: common messages pass as unhandled.
    Bytes i3;
    append(i3, ping(5));
    append(i3, inputsMsg(SPICE_MSG_INPUTS_INIT));
    append(i3, ping(6));
    append(i3, msg(SPICE_MSG_MIGRATE, {}));
    save("spice_session", "inputs-before-init", session(1, ping(7), i3));

    // Hostile sizes: a notification of 4 GiB, a ping shorter than its record, a huge unknown message.
    Bytes m4;
    Bytes huge;
    put64(huge, 1);
    put32(huge, 1);
    put32(huge, 1);
    put32(huge, 0);
    put32(huge, 0xFFFFFFFFu);
    append(m4, msg(SPICE_MSG_NOTIFY, huge));
    save("spice_session", "notify-4gib", session(3, m4, {}));
    save("spice_session", "ping-short", session(3, msg(SPICE_MSG_PING, Bytes(4, 1)), {}));
    save("spice_session", "unknown-huge", session(3, msg(4242, Bytes(8, 1), 0xFFFFFFF0u), {}));

    // Framing: every record the client parses in a body longer than the record (its fields used, the
    // rest dropped) and in one shorter (a protocol error), each followed by a ping.
    struct Framed {
        const char* name;
        Bytes message;  // framed with the body that fits its record
        bool inputs;
    } framed[] = {
        {"set-ack", setAck(1, 2), false},
        {"ping", ping(8), false},
        {"notify", notify("framed"), false},
        {"inputs-init", inputsMsg(SPICE_MSG_INPUTS_INIT), true},
        {"key-modifiers", inputsMsg(SPICE_MSG_INPUTS_KEY_MODIFIERS), true},
        {"mouse-motion-ack", msg(SPICE_MSG_INPUTS_MOUSE_MOTION_ACK, {}), true},
    };
    for (const Framed& f : framed) {
        uint16_t type = (uint16_t)(f.message[8] | f.message[9] << 8);
        Bytes body(f.message.begin() + 18, f.message.end());
        Bytes longer = body, shorter = body;
        longer.resize(body.size() + 16, 0xA5);
        Bytes longMsg = msg(type, longer);
        append(longMsg, ping(9));
        uint8_t mode = f.inputs && type == SPICE_MSG_INPUTS_INIT ? 1 : 3;
        // The main channel is served first in a step: it carries pings of its own meanwhile, so that
        // its stream does not end before the inputs channel's messages are read.
        const Bytes mainPings = cat(ping(20), ping(21));
        save("spice_session", std::string("longer-") + f.name,
             f.inputs ? session(mode, mainPings, longMsg) : session(mode, longMsg, {}));
        if (body.empty())
            continue;
        shorter.pop_back();
        Bytes shortMsg = msg(type, shorter);
        append(shortMsg, ping(10));
        save("spice_session", std::string("shorter-") + f.name,
             f.inputs ? session(mode, mainPings, shortMsg) : session(mode, shortMsg, {}));
    }
    // The main init, longer and shorter, in front of the inputs channel's link.
    Bytes initLong = mainInit(SPICE_MOUSE_MODE_CLIENT);
    initLong.resize(initLong.size() + 16, 0xA5);
    initLong[10] = (uint8_t)(32 + 16);
    save("spice_session", "longer-main-init", session(0, cat(initLong, ping(11)), linkAnswer()));
    Bytes initShort = mainInit(SPICE_MOUSE_MODE_CLIENT);
    initShort.pop_back();
    initShort[10] = 31;
    save("spice_session", "shorter-main-init", session(0, cat(initShort, ping(12)), linkAnswer()));
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 2) {
        fprintf(stderr, "usage: make_seeds DIR\n");
        return 2;
    }
    gDir = argv[1];
    regionSeeds();
    spiceSeeds();
    return 0;
}
