// The fake firmware's virtual time: events and timers, the keyboard and Stall.

#include <algorithm>

#include "fake_firmware.h"

namespace fake_uefi {

// Keeps virtual time in now_, which stalls and waits push forward without any real sleeping.
// Events live in events_ under their own address, and a handle is looked up there before it is
// used, so an unknown or closed one is refused. Timers store an absolute trigger time; fire_timers
// turns the due ones into signals through signal_event, and a wait jumps now_ to the next timer or
// key. Queued keys are judged against the same clock.
FakeFirmware::Event* FakeFirmware::find_event(EFI_EVENT event) const
{
    auto it = events_.find(event);
    return it == events_.end() ? nullptr : it->second.get();
}

EFI_STATUS FakeFirmware::create_event(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                      const VOID* context, EFI_EVENT* event)
{
    if (event == nullptr)
        return EFI_INVALID_PARAMETER;
    bool wants_notify = type & (EVT_NOTIFY_SIGNAL | EVT_NOTIFY_WAIT);
    if ((type & EVT_NOTIFY_SIGNAL) && (type & EVT_NOTIFY_WAIT))
        return EFI_INVALID_PARAMETER;
    if (wants_notify && (notify == nullptr || tpl <= TPL_APPLICATION || tpl > TPL_HIGH_LEVEL))
        return EFI_INVALID_PARAMETER;
    auto record = std::make_unique<Event>();
    record->type = type;
    record->tpl = tpl;
    record->notify = notify;
    record->context = const_cast<VOID*>(context);
    *event = record.get();
    // The key is a plain pointer and std::move is only a cast here, so the order in which the two
    // arguments are evaluated does not matter.
    events_.emplace(record.get(), std::move(record));
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_timer(EFI_EVENT event, EFI_TIMER_DELAY type, UINT64 time)
{
    Event* e = find_event(event);
    if (e == nullptr || !(e->type & EVT_TIMER) || type > TimerRelative)
        return EFI_INVALID_PARAMETER;
    if (type == TimerCancel) {
        e->armed = false;
        return EFI_SUCCESS;
    }
    e->armed = true;
    e->trigger_at = now_ + time;
    // Period 0 marks a one-shot timer. A periodic time of 0 becomes 1, because the catch-up loop
    // in fire_timers would never end with a step of 0.
    e->period = type == TimerPeriodic ? std::max<uint64_t>(time, 1) : 0;
    return EFI_SUCCESS;
}

void FakeFirmware::fire_timers()
{
    // Collected first: a notification function may create or close events.
    std::vector<EFI_EVENT> due;
    for (auto& [handle, e] : events_) {
        if (!e->armed || e->trigger_at > now_)
            continue;
        if (e->period) {
            // Missed periods collapse into one signal: with period 10, trigger 10 and now_ 35, the
            // trigger moves to 40 and the event is signalled once.
            while (e->trigger_at <= now_)
                e->trigger_at += e->period;
        } else {
            e->armed = false;
        }
        due.push_back(handle);
    }
    // signal_event looks each handle up again, so an event closed by an earlier notification in
    // this round is refused there.
    for (EFI_EVENT event : due)
        signal_event(event);
}

bool FakeFirmware::key_ready() const
{
    return !keys_.empty() && keys_.front().available_at <= now_;
}

bool FakeFirmware::event_ready(Event* event)
{
    // The key event's signaled flag is ignored: it stays ready until read_key_stroke has taken the
    // available keys, even after a wait cleared the flag.
    if (event == con_in_.WaitForKey)
        return key_ready();
    return event->signaled;
}

// The next moment after now at which a timer fires or a key arrives.
std::optional<uint64_t> FakeFirmware::next_wake_time() const
{
    std::optional<uint64_t> wake;
    auto consider = [&](uint64_t t) {
        // Strictly later than now_, so a key that is already available cannot hold the wait loop
        // at the same moment.
        if (t > now_ && (!wake || t < *wake))
            wake = t;
    };
    for (const auto& [handle, e] : events_)
        if (e->armed)
            consider(e->trigger_at);
    for (const QueuedKey& k : keys_)
        consider(k.available_at);
    return wake;
}

EFI_STATUS FakeFirmware::wait_for_event(UINTN count, EFI_EVENT* events, UINTN* index)
{
    if (count == 0 || events == nullptr || index == nullptr)
        return EFI_INVALID_PARAMETER;
    for (UINTN i = 0; i < count; i++) {
        Event* e = find_event(events[i]);
        if (e == nullptr)
            return EFI_INVALID_PARAMETER;
        if (e->type & EVT_NOTIFY_SIGNAL) {
            *index = i;
            return EFI_UNSUPPORTED;
        }
    }
    for (;;) {
        fire_timers();
        // Scanned in array order, so the lowest index wins when several events are ready.
        for (UINTN i = 0; i < count; i++) {
            Event* e = find_event(events[i]);
            if (event_ready(e)) {
                e->signaled = false;
                *index = i;
                return EFI_SUCCESS;
            }
        }
        auto wake = next_wake_time();
        if (!wake) {
            // No armed timer or future key is left to end the wait, so it is reported instead of
            // looping.
            record_violation("WaitForEvent would wait for ever");
            return EFI_UNSUPPORTED;
        }
        now_ = *wake;
    }
}

EFI_STATUS FakeFirmware::signal_event(EFI_EVENT event)
{
    Event* e = find_event(event);
    if (e == nullptr)
        return EFI_INVALID_PARAMETER;
    e->signaled = true;
    // The notification runs at once inside this call; the stored tpl does not delay it.
    if ((e->type & EVT_NOTIFY_SIGNAL) && e->notify)
        e->notify(event, e->context);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::close_event(EFI_EVENT event)
{
    if (find_event(event) == nullptr || event == con_in_.WaitForKey)
        return EFI_INVALID_PARAMETER;
    events_.erase(event);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::check_event(EFI_EVENT event)
{
    Event* e = find_event(event);
    if (e == nullptr || (e->type & EVT_NOTIFY_SIGNAL))
        return EFI_INVALID_PARAMETER;
    fire_timers();
    if (!event_ready(e))
        return EFI_NOT_READY;
    e->signaled = false;
    return EFI_SUCCESS;
}

void FakeFirmware::advance_time(uint64_t ticks)
{
    now_ += ticks;
    fire_timers();
}

EFI_STATUS FakeFirmware::stall(UINTN microseconds)
{
    // One tick is 100 ns, so 50 microseconds become 500 ticks.
    advance_time(uint64_t(microseconds) * 10);
    return EFI_SUCCESS;
}

EFI_STATUS FakeFirmware::set_watchdog_timer(UINTN timeout, UINT64, UINTN, CHAR16*)
{
    watchdog_timeout_ = timeout;
    return EFI_SUCCESS;
}

void FakeFirmware::queue_key(EFI_INPUT_KEY key, uint64_t available_at)
{
    // upper_bound places a key after those with the same time, so the front is the earliest and
    // equal times keep their queueing order.
    auto at = std::upper_bound(keys_.begin(), keys_.end(), available_at,
                               [](uint64_t t, const QueuedKey& k) { return t < k.available_at; });
    keys_.insert(at, QueuedKey{key, available_at});
}

EFI_STATUS FakeFirmware::read_key_stroke(EFI_SIMPLE_TEXT_INPUT_PROTOCOL* console,
                                         EFI_INPUT_KEY* key)
{
    if (console != &con_in_ || key == nullptr)
        return EFI_INVALID_PARAMETER;
    if (!key_ready())
        return EFI_NOT_READY;
    *key = keys_.front().key;
    keys_.erase(keys_.begin());
    return EFI_SUCCESS;
}

} // namespace fake_uefi
