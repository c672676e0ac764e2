// Input actions as SPICE client messages, each sent at once; the pointer-button state they carry.
// Input thread (and the main init, for the mouse mode request).
#include "spice/spice.h"

#include "spice/messages.h"
#include "stats.h"

// One message on the inputs channel, counted for the viewer's figures (--stats) once it went out.
static bool spice_send_input(uint32_t type, const void* msg, uint32_t size)
{
    bool sent = spice_write_msg(spice.scInputs, type, msg, size);
    if (sent)
        statsInputSent();
    return sent;
}

// Make code in wire form: one scan byte as it is, an extended key as 0xE0 then its scan byte.
static uint32_t spice_scan_sequence(uint32_t code, uint32_t breakBit)
{
    if (code <= 0xFF)
        return code | breakBit;
    return (((code & 0xFF) | breakBit) << 8) | 0xE0;
}

bool spice_key_down(uint32_t code)
{
    SpiceMsgcKeyDown msg{.code = spice_scan_sequence(code, 0)};
    return spice_send_input(SPICE_MSGC_INPUTS_KEY_DOWN, &msg, sizeof msg);
}

bool spice_key_up(uint32_t code)
{
    SpiceMsgcKeyUp msg{.code = spice_scan_sequence(code, 0x80)};
    return spice_send_input(SPICE_MSGC_INPUTS_KEY_UP, &msg, sizeof msg);
}

bool spice_mouse_mode(bool server)
{
    SpiceMsgcMainMouseModeRequest msg{
        .mouse_mode = (uint16_t)(server ? SPICE_MOUSE_MODE_SERVER : SPICE_MOUSE_MODE_CLIENT)};
    return spice_write_msg(spice.scMain, SPICE_MSGC_MAIN_MOUSE_MODE_REQUEST, &msg, sizeof msg);
}

bool spice_mouse_position(uint32_t x, uint32_t y)
{
    SpiceMsgcMousePosition msg{
        .x = x, .y = y, .button_state = (uint16_t)spice.mouse.buttonState, .display_id = 0};
    return spice_send_input(SPICE_MSGC_INPUTS_MOUSE_POSITION, &msg, sizeof msg);
}

bool spice_mouse_motion(int32_t x, int32_t y)
{
    SpiceMsgcMouseMotion msg{.x = x, .y = y, .button_state = (uint16_t)spice.mouse.buttonState};
    return spice_send_input(SPICE_MSGC_INPUTS_MOUSE_MOTION, &msg, sizeof msg);
}

// The mask bit of a button that is held down; 0 for the wheel and any other number.
static uint32_t spice_button_mask(uint32_t button)
{
    switch (button) {
    case SPICE_MOUSE_BUTTON_LEFT:
        return SPICE_MOUSE_BUTTON_MASK_LEFT;
    case SPICE_MOUSE_BUTTON_MIDDLE:
        return SPICE_MOUSE_BUTTON_MASK_MIDDLE;
    case SPICE_MOUSE_BUTTON_RIGHT:
        return SPICE_MOUSE_BUTTON_MASK_RIGHT;
    default:
        return 0;
    }
}

// The state changes before the send and stays changed when the send fails.
bool spice_mouse_press(uint32_t button)
{
    spice.mouse.buttonState |= spice_button_mask(button);
    SpiceMsgcMousePress msg{.button = (uint8_t)button, .button_state = (uint16_t)spice.mouse.buttonState};
    return spice_send_input(SPICE_MSGC_INPUTS_MOUSE_PRESS, &msg, sizeof msg);
}

bool spice_mouse_release(uint32_t button)
{
    spice.mouse.buttonState &= ~spice_button_mask(button);
    SpiceMsgcMouseRelease msg{.button = (uint8_t)button, .button_state = (uint16_t)spice.mouse.buttonState};
    return spice_send_input(SPICE_MSGC_INPUTS_MOUSE_RELEASE, &msg, sizeof msg);
}
