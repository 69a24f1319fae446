/*
 * Turns a Status into the state and message JSON the UI receives.
 */
#include "worker/status.hpp"

namespace tavelin::desktop {

Json status_json(const Status& s) {
    Json o;
    o["state"] = s.state;
    o["message"] = s.message ? Json(*s.message) : Json(nullptr);
    return o;
}

}  // namespace tavelin::desktop
