import { readFileSync } from "node:fs";
import { join } from "node:path";
import { afterAll, beforeAll, describe, expect, it } from "vitest";
import type { Browser } from "playwright-core";
import { distDir, launchChromium } from "./harness";

describe("the built page document", () => {
  let browser: Browser;
  beforeAll(async () => {
    browser = await launchChromium();
  });
  afterAll(async () => {
    await browser?.close();
  });

  it("has the product's head and a body holding only the empty root", async () => {
    const html = readFileSync(join(distDir, "index.html"), "utf8");
    const page = await browser.newPage();
    try {
      // Parsed, not loaded: the page's script would fill the root.
      const parsed = await page.evaluate((source) => {
        const doc = new DOMParser().parseFromString(source, "text/html");
        return {
          lang: doc.documentElement.getAttribute("lang"),
          head: [...doc.head.children].map((el) => {
            const attributes = Object.fromEntries([...el.attributes].map((a) => [a.name, a.value]));
            delete attributes.crossorigin;
            return { tag: el.tagName.toLowerCase(), ...attributes, text: el.textContent };
          }),
          body: [...doc.body.childNodes]
            .filter((node) => node.nodeType !== Node.TEXT_NODE || node.textContent!.trim() !== "")
            .map((node) => (node as Element).outerHTML ?? node.textContent),
        };
      }, html);
      expect(parsed.lang).toBe("zh-CN");
      expect(parsed.head).toEqual([
        { tag: "meta", charset: "UTF-8", text: "" },
        {
          tag: "meta",
          name: "viewport",
          content: "width=device-width, initial-scale=1.0, viewport-fit=cover",
          text: "",
        },
        { tag: "meta", name: "theme-color", content: "#f5f8f7", text: "" },
        { tag: "title", text: "Tarnbeck" },
        { tag: "script", type: "module", src: "/assets/index-GfpsxVVz.js", text: "" },
        { tag: "link", rel: "stylesheet", href: "/assets/index-CLz0s9gt.css", text: "" },
      ]);
      expect(parsed.body).toEqual(['<div id="root"></div>']);
    } finally {
      await page.close();
    }
  });

  it("ships an icon of a rounded square with a large and a small star", async () => {
    const svg = readFileSync(join(distDir, "app-icon.svg"), "utf8");
    const page = await browser.newPage();
    try {
      await page.setContent(`<body style="margin:0">${svg}</body>`);
      const shapes = await page.evaluate(() => {
        const root = document.querySelector("svg")!;
        const box = (el: SVGGraphicsElement) => {
          const b = el.getBBox();
          return { x: b.x, y: b.y, w: b.width, h: b.height, cx: b.x + b.width / 2, cy: b.y + b.height / 2 };
        };
        return {
          viewBox: root.getAttribute("viewBox"),
          parts: [...root.children].map((el) => ({
            tag: el.tagName,
            fill: el.getAttribute("fill"),
            rx: el.getAttribute("rx"),
            ...box(el as SVGGraphicsElement),
          })),
        };
      });
      expect(shapes.viewBox).toBe("0 0 32 32");
      const [square, large, small] = shapes.parts;
      expect(shapes.parts).toHaveLength(3);
      expect(square).toMatchObject({ tag: "rect", fill: "#E8F6F3", rx: "8", x: 2, y: 2, w: 28, h: 28 });
      expect(large).toMatchObject({ fill: "#119D8E" });
      expect(small).toMatchObject({ fill: "#17261F" });
      for (const [star, cx, cy] of [[large, 12.5, 17], [small, 23.5, 9]] as const) {
        expect(star.cx).toBeCloseTo(cx, 3);
        expect(star.cy).toBeCloseTo(cy, 3);
      }
      expect(large.w).toBeGreaterThan(small.w);
    } finally {
      await page.close();
    }
  });
});
