import { describe, expect, test } from 'vitest';
import { RequestTracker } from '../../../ui/src/lib/requests.js';

const ev = (id) => ({ id, ok: true });

describe('RequestTracker', () => {
  test('an event after the reply is applied only for the returned id', () => {
    const t = new RequestTracker();
    const ticket = t.begin();
    expect(t.resolve(ticket, 7)).toBeNull();
    expect(t.accept(ev(6))).toBeNull();
    expect(t.accept(ev(8))).toBeNull();
    expect(t.accept(ev(7))).toEqual(ev(7));
  });

  test('an event that arrives before the reply is applied once the id is known', () => {
    const t = new RequestTracker();
    const ticket = t.begin();
    expect(t.accept(ev(3))).toBeNull();
    expect(t.resolve(ticket, 3)).toEqual(ev(3));
  });

  test('early events of other requests are dropped when the reply names its id', () => {
    const t = new RequestTracker();
    const ticket = t.begin();
    t.accept(ev(2));
    expect(t.resolve(ticket, 4)).toBeNull();
    expect(t.accept(ev(2))).toBeNull();
    expect(t.accept(ev(4))).toEqual(ev(4));
  });

  test('a newer request replaces the older one, also when the older reply comes last', () => {
    const t = new RequestTracker();
    const first = t.begin();
    const second = t.begin();
    expect(t.resolve(second, 11)).toBeNull();
    expect(t.resolve(first, 10)).toBeNull();
    expect(t.lastId).toBe(11);
    expect(t.accept(ev(10))).toBeNull();
    expect(t.accept(ev(11))).toEqual(ev(11));
  });

  test('a forgotten request neither takes its reply nor its event', () => {
    const t = new RequestTracker();
    const ticket = t.begin();
    t.accept(ev(5));
    t.forget();
    expect(t.resolve(ticket, 5)).toBeNull();
    expect(t.accept(ev(5))).toBeNull();
    expect(t.isCurrent(ticket)).toBe(false);
  });

  test('nothing matches before any request, and a refused request leaves nothing pending', () => {
    const t = new RequestTracker();
    expect(t.accept(ev(0))).toBeNull();
    expect(t.accept(ev(1))).toBeNull();
    const ticket = t.begin();
    t.accept(ev(1));
    t.fail(ticket);
    expect(t.accept(ev(1))).toBeNull();
  });
});
