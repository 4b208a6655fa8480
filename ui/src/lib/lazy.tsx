import { type ComponentProps, type ComponentType, lazy, Suspense } from "react";

/**
 * A component that is a named export of a module loaded when it first renders (a chunk of its
 * own), showing nothing until the chunk is there:
 * `const Editor = lazyNamed(() => import("./Editor"), "Editor")`. The import stays literal at the
 * call site, so the bundler still splits there.
 */
export function lazyNamed<M extends Record<K, ComponentType<any>>, K extends keyof M>(load: () => Promise<M>, name: K) {
  const Loaded = lazy(() => load().then((m) => ({ default: m[name] })));
  return function Lazy(props: ComponentProps<M[K]>) {
    return (
      <Suspense fallback={null}>
        <Loaded {...props} />
      </Suspense>
    );
  };
}
