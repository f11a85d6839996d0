/**
 * Enter that only confirms an input method's candidate (Chinese, Japanese)
 * must not act. Some engines report it through isComposing, others only
 * through the legacy key code 229.
 */
export function isComposing(event: { nativeEvent: KeyboardEvent; keyCode: number }): boolean {
  return event.nativeEvent.isComposing || event.keyCode === 229;
}
